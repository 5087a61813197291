# qm_gnu_import_library(<library path> <def-file>)
# The rule that makes a GNU (MinGW) import library from a .def file with dlltool. dlltool makes the
# library's symbols from the name it is given: a relative one, run in the library's folder, so
# that they (and the symbols of a DLL or program linked with it) do not depend on the build folder.
function(qm_gnu_import_library lib_path def_path)
  get_filename_component(lib_dir "${lib_path}" DIRECTORY)
  get_filename_component(lib_name "${lib_path}" NAME)
  file(MAKE_DIRECTORY "${lib_dir}")
  add_custom_command(OUTPUT "${lib_path}"
    COMMAND ${CMAKE_DLLTOOL} -d "${def_path}" -l "${lib_name}"
    WORKING_DIRECTORY "${lib_dir}"
    DEPENDS "${def_path}" VERBATIM)
endfunction()

# qm_import_library(<target> <def-file>)
# Builds an import library from a .def file, for imports that must bind by ordinal or by a
# name the toolchain's own import library does not offer.
function(qm_import_library target def_file)
  get_filename_component(def_path "${def_file}" ABSOLUTE)
  if(MSVC AND CMAKE_DLLTOOL)
    # clang-cl: llvm-dlltool writes the Microsoft import library from the same .def.
    set(lib_path "${CMAKE_CURRENT_BINARY_DIR}/${target}.lib")
    add_custom_command(OUTPUT "${lib_path}"
      COMMAND ${CMAKE_DLLTOOL} -m i386:x86-64 -d "${def_path}" -l "${lib_path}"
      DEPENDS "${def_path}" VERBATIM)
  elseif(MSVC)
    set(lib_path "${CMAKE_CURRENT_BINARY_DIR}/${target}.lib")
    add_custom_command(OUTPUT "${lib_path}"
      COMMAND lib /nologo /machine:x64 "/def:${def_path}" "/out:${lib_path}"
      DEPENDS "${def_path}" VERBATIM)
  else()
    set(lib_path "${CMAKE_CURRENT_BINARY_DIR}/lib${target}.a")
    qm_gnu_import_library("${lib_path}" "${def_path}")
  endif()
  add_custom_target(${target}_implib DEPENDS "${lib_path}")
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_implib)
  target_link_libraries(${target} INTERFACE "${lib_path}")
endfunction()
