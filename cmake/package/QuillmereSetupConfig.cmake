# The CMake package of the Quillmere setup libraries' release, relocatable: everything is found
# from this file's own folder, <release>/lib/cmake/QuillmereSetup.
#
#   find_package(QuillmereSetup 1.0 CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE QuillmereSetup::snapkeeper)
#
# QuillmereSetup::snapkeeper    snapkeeper.dll: an imported shared library with the import
#                               library that fits the compiler (snapkeeper.lib for MSVC-like
#                               compilers, libsnapkeeper.dll.a for MinGW) and the include folder.
# QuillmereSetup::setupactions  setupactions.dll, the installer's custom actions: an imported
#                               module, for packaging rules ($<TARGET_FILE:...> names the DLL);
#                               nothing links it.
# The DLLs are 64-bit Windows DLLs (x64).
get_filename_component(_quillmere_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(QuillmereSetup_FOUND FALSE)
  set(QuillmereSetup_NOT_FOUND_MESSAGE "QuillmereSetup holds 64-bit Windows DLLs; this build targets ${CMAKE_SYSTEM_NAME}")
  unset(_quillmere_prefix)
  return()
endif()

foreach(_quillmere_file IN ITEMS bin/snapkeeper.dll bin/setupactions.dll include/snapkeeper.h lib/snapkeeper.lib
                                 lib/libsnapkeeper.dll.a)
  if(NOT EXISTS "${_quillmere_prefix}/${_quillmere_file}")
    set(QuillmereSetup_FOUND FALSE)
    set(QuillmereSetup_NOT_FOUND_MESSAGE "QuillmereSetup: ${_quillmere_prefix}/${_quillmere_file} is missing")
    unset(_quillmere_file)
    unset(_quillmere_prefix)
    return()
  endif()
endforeach()
unset(_quillmere_file)

if(MSVC)
  set(_quillmere_snapkeeper_implib "${_quillmere_prefix}/lib/snapkeeper.lib")
else()
  set(_quillmere_snapkeeper_implib "${_quillmere_prefix}/lib/libsnapkeeper.dll.a")
endif()

if(NOT TARGET QuillmereSetup::snapkeeper)
  add_library(QuillmereSetup::snapkeeper SHARED IMPORTED)
  set_target_properties(QuillmereSetup::snapkeeper PROPERTIES
    IMPORTED_LOCATION "${_quillmere_prefix}/bin/snapkeeper.dll"
    IMPORTED_IMPLIB "${_quillmere_snapkeeper_implib}"
    INTERFACE_INCLUDE_DIRECTORIES "${_quillmere_prefix}/include")
endif()
if(NOT TARGET QuillmereSetup::setupactions)
  add_library(QuillmereSetup::setupactions MODULE IMPORTED)
  set_target_properties(QuillmereSetup::setupactions PROPERTIES
    IMPORTED_LOCATION "${_quillmere_prefix}/bin/setupactions.dll")
endif()

unset(_quillmere_snapkeeper_implib)
unset(_quillmere_prefix)
