# Cross-build of the two DLLs for 64-bit Windows in the Microsoft ABI: clang-cl and lld-link
# (Debian's clang-tools, lld and llvm), against mingw-w64's headers and import libraries, which
# is what this host has of a Windows SDK. Only the DLLs build here (QM_BUILD_TESTS=OFF): the
# tests, stand-ins and benchmarks are built with mingw-w64 and run against these DLLs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(QM_LLVM_BIN /usr/lib/llvm-14/bin)
set(CMAKE_C_COMPILER ${QM_LLVM_BIN}/clang-cl)
set(CMAKE_CXX_COMPILER ${QM_LLVM_BIN}/clang-cl)
set(CMAKE_LINKER ${QM_LLVM_BIN}/lld-link)
set(CMAKE_AR ${QM_LLVM_BIN}/llvm-lib)
set(CMAKE_RC_COMPILER ${QM_LLVM_BIN}/llvm-rc)
set(CMAKE_MT ${QM_LLVM_BIN}/llvm-mt)
set(CMAKE_DLLTOOL ${QM_LLVM_BIN}/llvm-dlltool)

set(QM_MINGW_ROOT /usr/x86_64-w64-mingw32)
set(QM_MINGW_GCC_INCLUDE /usr/lib/gcc/x86_64-w64-mingw32/12-posix/include)

# The headers: mingw-w64's take their GNU paths only for a GNU compiler, so clang-cl says it is
# one (-fgnuc-version); they also look for GCC's __declspec macro (a keyword here), which a macro
# of the same name stands for; libstdc++'s headers (for <new>, <utility>, <cstddef>) and mingw-w64's come
# in as system folders (-imsvc) in the order g++ uses them.
set(QM_CLANG_CL_HEADERS
  "-fgnuc-version=12"
  "-D__declspec=__declspec"
  "-imsvc ${QM_MINGW_GCC_INCLUDE}/c++"
  "-imsvc ${QM_MINGW_GCC_INCLUDE}/c++/x86_64-w64-mingw32"
  "-imsvc ${QM_MINGW_GCC_INCLUDE}/c++/backward"
  "-imsvc ${QM_MINGW_ROOT}/include")
list(JOIN QM_CLANG_CL_HEADERS " " QM_CLANG_CL_HEADERS)
set(CMAKE_C_FLAGS_INIT "--target=x86_64-pc-windows-msvc ${QM_CLANG_CL_HEADERS}")
set(CMAKE_CXX_FLAGS_INIT "--target=x86_64-pc-windows-msvc ${QM_CLANG_CL_HEADERS}")
# llvm-rc preprocesses with clang: the same headers (winver.h).
set(CMAKE_RC_FLAGS_INIT "-I ${QM_MINGW_ROOT}/include")

# The import libraries: mingw-w64's, under the names that MSVC links by (kernel32.lib, ...),
# linked in a folder of the build.
set(QM_MSVC_LIB_NAMES kernel32 user32 gdi32 winspool shell32 ole32 oleaut32 uuid comdlg32 advapi32 shlwapi)
set(QM_MSVC_LIB_DIR ${CMAKE_BINARY_DIR}/mingw-import-libs)
file(MAKE_DIRECTORY ${QM_MSVC_LIB_DIR})
foreach(name IN LISTS QM_MSVC_LIB_NAMES)
  file(CREATE_LINK ${QM_MINGW_ROOT}/lib/lib${name}.a ${QM_MSVC_LIB_DIR}/${name}.lib SYMBOLIC)
endforeach()
set(CMAKE_EXE_LINKER_FLAGS_INIT "/libpath:${QM_MSVC_LIB_DIR}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "/libpath:${QM_MSVC_LIB_DIR}")

set(CMAKE_FIND_ROOT_PATH ${QM_MINGW_ROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# There is no Microsoft C runtime to link a test program against: the compiler checks build a
# static library instead (the DLLs themselves link no runtime).
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
