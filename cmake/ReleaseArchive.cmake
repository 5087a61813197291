# The release archive (target `release`, part of the default build): what a Windows team takes
# into its product, and nothing else, as one folder quillmere-setup-<version>-win64/ in
# <build>/quillmere-setup-<version>-win64.zip, with the zip's SHA-256 beside it in
# <zip>.sha256 (sha256sum's format):
#   bin/      the clang-cl DLLs (signed when a certificate is configured) and their PDBs
#   include/  snapkeeper.h
#   lib/      import libraries for link.exe and lld-link (.lib) and for MinGW (.dll.a), each
#             DLL's .def, and the CMake package in lib/cmake/QuillmereSetup/
#   package/  the custom actions' WiX include file, the sample product, the wixl table step
#   README-release.md  the release's pages of docs/ (ReleaseReadme.cmake)
#   CHANGELOG.md
#   SHA256SUMS         of every other file
# The same bytes from every build of a commit: entries sorted, every time the commit's
# (QM_SOURCE_DATE_EPOCH), one file mode (the table step's script executable), no owner or extra
# times (zip -X).
include(CMakePackageConfigHelpers)
find_program(QM_ZIP zip)

function(qm_release_archive)
  if(NOT QM_ZIP)
    message(WARNING "No release archive: zip is not installed (scripts/install-deps.sh)")
    return()
  endif()
  if(NOT TARGET msvc_abi_dlls)
    message(WARNING "No release archive: the clang-cl DLLs are not built here")
    return()
  endif()
  set(name quillmere-setup-${PROJECT_VERSION}-win64)
  set(archive ${CMAKE_BINARY_DIR}/${name}.zip)
  set(staging ${CMAKE_BINARY_DIR}/release)

  # The MinGW import libraries, made from each DLL's .def (whose LIBRARY line names the DLL).
  set(implib_dir ${CMAKE_BINARY_DIR}/release-implibs)
  qm_gnu_import_library(${implib_dir}/libsnapkeeper.dll.a ${PROJECT_SOURCE_DIR}/snapkeeper/snapkeeper.def)
  qm_gnu_import_library(${implib_dir}/libsetupactions.dll.a ${PROJECT_SOURCE_DIR}/setupactions/exports/setupactions.def)

  # The CMake package: the config file as it is, and the version file (any 1.x satisfies 1.0).
  set(package_version_file ${CMAKE_BINARY_DIR}/release-cmake/QuillmereSetupConfigVersion.cmake)
  write_basic_package_version_file(${package_version_file} VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)

  set(msvc_bin ${QM_MICROSOFT_ABI_BIN})
  set(msvc_lib ${QM_MICROSOFT_ABI_LIB})
  set(contents
    "bin/snapkeeper.dll=${msvc_bin}/snapkeeper.dll"
    "bin/snapkeeper.pdb=${msvc_bin}/snapkeeper.pdb"
    "bin/setupactions.dll=${msvc_bin}/setupactions.dll"
    "bin/setupactions.pdb=${msvc_bin}/setupactions.pdb"
    "include/snapkeeper.h=${PROJECT_SOURCE_DIR}/include/snapkeeper.h"
    "lib/snapkeeper.lib=${msvc_lib}/snapkeeper.lib"
    "lib/setupactions.lib=${msvc_lib}/setupactions.lib"
    "lib/libsnapkeeper.dll.a=${implib_dir}/libsnapkeeper.dll.a"
    "lib/libsetupactions.dll.a=${implib_dir}/libsetupactions.dll.a"
    "lib/snapkeeper.def=${PROJECT_SOURCE_DIR}/snapkeeper/snapkeeper.def"
    "lib/setupactions.def=${PROJECT_SOURCE_DIR}/setupactions/exports/setupactions.def"
    "lib/cmake/QuillmereSetup/QuillmereSetupConfig.cmake=${PROJECT_SOURCE_DIR}/cmake/package/QuillmereSetupConfig.cmake"
    "lib/cmake/QuillmereSetup/QuillmereSetupConfigVersion.cmake=${package_version_file}"
    "package/quillmere_actions.wxi=${PROJECT_SOURCE_DIR}/package/quillmere_actions.wxi"
    "package/quillmere_sample.wxs=${PROJECT_SOURCE_DIR}/package/quillmere_sample.wxs"
    "package/set-action-types.sh=${PROJECT_SOURCE_DIR}/package/set-action-types.sh"
    "CHANGELOG.md=${PROJECT_SOURCE_DIR}/CHANGELOG.md")
  # The pages README-release.md is made of, the title page first.
  set(pages ${PROJECT_SOURCE_DIR}/docs/release.md ${PROJECT_SOURCE_DIR}/docs/callers.md
    ${PROJECT_SOURCE_DIR}/docs/package-authors.md ${PROJECT_SOURCE_DIR}/docs/windows.md)
  set(sources)
  foreach(entry IN LISTS contents)
    string(REGEX REPLACE "^[^=]*=" "" source "${entry}")
    list(APPEND sources "${source}")
  endforeach()
  string(JOIN "|" contents_arg ${contents})
  string(JOIN "|" pages_arg ${pages})
  add_custom_command(OUTPUT ${archive} ${archive}.sha256
    COMMAND ${CMAKE_COMMAND} "-DCONTENTS=${contents_arg}" "-DPAGES=${pages_arg}" -DNAME=${name}
      -DARCHIVE=${archive} -DSTAGE=${staging} -DEPOCH=${QM_SOURCE_DATE_EPOCH} -DVERSION=${PROJECT_VERSION}
      -DZIP=${QM_ZIP} -P ${PROJECT_SOURCE_DIR}/cmake/MakeReleaseArchive.cmake
    DEPENDS msvc_abi_dlls ${sources} ${pages} ${PROJECT_SOURCE_DIR}/cmake/MakeReleaseArchive.cmake
      ${PROJECT_SOURCE_DIR}/cmake/ReleaseReadme.cmake
    COMMENT "Release archive: ${archive}"
    VERBATIM)
  add_custom_target(release ALL DEPENDS ${archive} ${archive}.sha256)
  set(QM_RELEASE_ARCHIVE ${archive} PARENT_SCOPE)
  set(QM_RELEASE_NAME ${name} PARENT_SCOPE)
endfunction()
