# Sourced: the one configure of the mingw-w64 build (cmake/mingw-w64-x86_64.cmake, Release), for
# every script that makes a build folder.
#   qm_configure_mingw <source dir> <build dir> [cmake arguments...]
qm_configure_mingw() {
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$source/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release "$@" >/dev/null
}
