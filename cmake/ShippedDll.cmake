# qm_shipped_dll(<target>)
# The build of a DLL that runs inside someone else's process: no C++ exceptions or RTTI (so no
# unwinder, terminate handler or thread runtime is linked in), unused sections dropped, and in
# Release the symbols split into <dll>.debug beside the stripped DLL, linked by .gnu_debuglink,
# so that a crash from the field can still be read.
# Size-optimised by default: the benchmarks measure no cost against -O3 (see bench/README.md).
option(QM_OPTIMISE_SIZE "Optimise the shipped DLLs for size in Release" ON)

function(qm_shipped_dll target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /EHs-c- /GR- /Gy /Gw)
    target_compile_definitions(${target} PRIVATE _HAS_EXCEPTIONS=0)
    target_link_options(${target} PRIVATE /OPT:REF /OPT:ICF /DEBUG)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections
    $<$<CONFIG:Release>:-g>)
  if(QM_OPTIMISE_SIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Os>)
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    set(dll $<TARGET_FILE:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${dll} ${dll}.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all ${dll}
      COMMAND ${CMAKE_OBJCOPY} --add-gnu-debuglink=${dll}.debug ${dll}
      COMMENT "Splitting the symbols of ${target} into its .debug file"
      VERBATIM)
  endif()
endfunction()
