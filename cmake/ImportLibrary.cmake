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
    # dlltool makes the library's symbols from the name it is given: a relative one, so that they
    # (and the DLL's symbols that come from them) do not depend on the build folder.
    set(lib_path "${CMAKE_CURRENT_BINARY_DIR}/lib${target}.a")
    add_custom_command(OUTPUT "${lib_path}"
      COMMAND ${CMAKE_DLLTOOL} -d "${def_path}" -l "lib${target}.a"
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DEPENDS "${def_path}" VERBATIM)
  endif()
  add_custom_target(${target}_implib DEPENDS "${lib_path}")
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_implib)
  target_link_libraries(${target} INTERFACE "${lib_path}")
endfunction()
