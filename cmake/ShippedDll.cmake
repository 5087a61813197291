# qm_shipped_dll(<target>)
# The build of a DLL that runs inside someone else's process: no C++ exceptions or RTTI (so no
# unwinder, terminate handler or thread runtime is linked in), unused sections dropped, and in
# Release the symbols split into <dll>.debug beside the stripped DLL, linked by .gnu_debuglink,
# so that a crash from the field can still be read.
# Size-optimised by default: the benchmarks measure no cost against -O3 (see bench/README.md).
option(QM_OPTIMISE_SIZE "Optimise the shipped DLLs for size in Release" ON)

function(qm_shipped_dll target)
  if(MSVC)
    # /GS needs the C runtime's security cookie, which a DLL without the runtime does not have.
    target_compile_options(${target} PRIVATE /W4 /permissive- /GR- /EHs-c- /GS- /Gy /Gw /Z7 /Brepro)
    if(QM_OPTIMISE_SIZE)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:/O1>)
    endif()
    target_compile_definitions(${target} PRIVATE _HAS_EXCEPTIONS=0)
    # No C runtime start-up here either (msvcrt.dll gives the text routines); the PDB is
    # named by its file name only, so the DLL's bytes do not depend on the build folder.
    target_link_options(${target} PRIVATE /NODEFAULTLIB /ENTRY:DllMain /OPT:REF /OPT:ICF /DEBUG
      /PDBALTPATH:%_PDB% /Brepro /MANIFEST:NO)
    target_link_libraries(${target} PRIVATE kernel32 msvcrt)
    return()
  endif()
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections
    $<$<CONFIG:Release>:-g>)
  if(QM_OPTIMISE_SIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Os>)
  endif()
  # No C runtime start-up: DllMain is the entry point, so nothing of the runtime's TLS callbacks,
  # at-exit table or pseudo-relocation runs in the host's process. Only what the code calls is
  # linked: the system libraries and msvcrt's text routines (a frame over a page would also need
  # libgcc's ___chkstk_ms, and the link then says so).
  target_link_options(${target} PRIVATE -nostdlib -nostartfiles -Wl,--entry=DllMain -Wl,--gc-sections)
  target_link_libraries(${target} PRIVATE kernel32 msvcrt)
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
