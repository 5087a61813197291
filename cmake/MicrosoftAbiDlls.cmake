# The release's DLLs: both built by clang-cl and lld-link (cmake/clang-cl-x86_64.cmake) with their
# PDBs into <build>/msvc-abi/bin (QM_MICROSOFT_ABI_BIN) and their import libraries into
# <build>/msvc-abi/lib (QM_MICROSOFT_ABI_LIB), as a sub-build of the default mingw-w64 configure
# (target msvc_abi_dlls, part of the default build). The sub-build is incremental, so it runs on
# every build and does nothing when no source changed; it is signed with the same certificate.
# Beside the DLLs: action_floor.dll, the load benchmark's floor of the same toolchain.
include(ExternalProject)

set(QM_MICROSOFT_ABI_BUILD_DIR ${CMAKE_BINARY_DIR}/msvc-abi)
set(QM_MICROSOFT_ABI_BIN ${QM_MICROSOFT_ABI_BUILD_DIR}/bin)
set(QM_MICROSOFT_ABI_LIB ${QM_MICROSOFT_ABI_BUILD_DIR}/lib)
set(QM_MICROSOFT_ABI_OUTPUTS
  ${QM_MICROSOFT_ABI_BIN}/snapkeeper.dll ${QM_MICROSOFT_ABI_BIN}/snapkeeper.pdb
  ${QM_MICROSOFT_ABI_BIN}/setupactions.dll ${QM_MICROSOFT_ABI_BIN}/setupactions.pdb
  ${QM_MICROSOFT_ABI_LIB}/snapkeeper.lib ${QM_MICROSOFT_ABI_LIB}/setupactions.lib
  ${QM_MICROSOFT_ABI_BIN}/action_floor.dll)

ExternalProject_Add(msvc_abi_dlls
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${QM_MICROSOFT_ABI_BUILD_DIR}
  PREFIX ${CMAKE_BINARY_DIR}/msvc-abi-subbuild
  # One generator for the release's DLLs whatever builds the rest: the compiler and the linker
  # record their command lines in the debug information and the PDB, and each generator runs them
  # from another folder, so the relative paths they are given would differ.
  CMAKE_GENERATOR "Unix Makefiles"
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/clang-cl-x86_64.cmake
    -DCMAKE_BUILD_TYPE=Release
    -DQM_BUILD_TESTS=OFF
    -DQM_BUILD_LOAD_FLOOR=ON
    -DQM_SIGN_CERT=${QM_SIGN_CERT}
    -DQM_SIGN_KEY=${QM_SIGN_KEY}
    -DQM_SIGN_TIMESTAMP_URL=${QM_SIGN_TIMESTAMP_URL}
  INSTALL_COMMAND ""
  BUILD_ALWAYS TRUE
  BUILD_BYPRODUCTS ${QM_MICROSOFT_ABI_OUTPUTS})
