# qm_shipped_dll(<target>)
# The build of a DLL that runs inside someone else's process: no C++ exceptions or RTTI (so no
# unwinder, terminate handler or thread runtime is linked in), no C runtime start-up, unused
# sections dropped, the same bytes from any folder, and in Release the symbols split into
# <dll>.debug beside the stripped DLL, linked by .gnu_debuglink, so that a crash from the field can
# still be read (a PDB named by file name with clang-cl); signed last when a certificate is set.
# Size-optimised by default: the benchmarks measure no cost against -O3 (see bench/README.md).
option(QM_OPTIMISE_SIZE "Optimise the shipped DLLs for size in Release" ON)

# The roots that the symbols name instead of the source and build folders.
set(QM_SOURCE_ROOT_NAME quillmere-setup)
set(QM_BUILD_ROOT_NAME quillmere-setup/build)
# The clang-cl build's PDBs name the source folder so, as a Windows path (a debugger maps it to
# the checkout); every compile and link of that build runs with relative paths, and names the
# folder it runs in under that root (@PDB_FOLDER@, cmake/relative-paths.sh).
set(QM_PDB_SOURCE_ROOT "C:/quillmere-setup")
set(QM_RELATIVE_PATHS bash ${PROJECT_SOURCE_DIR}/cmake/relative-paths.sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}
  ${QM_PDB_SOURCE_ROOT})

# qm_shipped_code(<target>)
# How the code of a shipped DLL compiles, for the DLL's own sources and for the object libraries
# that it links (one per folder of setupactions).
function(qm_shipped_code target)
  if(MSVC)
    # Stack cookies (/GS) and Control Flow Guard (/guard:cf), with the cookie, its check and the
    # guard's pointers from common/microsoft_abi_support.cpp, not from a C runtime.
    target_compile_options(${target} PRIVATE /W4 /permissive- /GR- /EHs-c- /GS /guard:cf /Gy /Gw /Z7 /Brepro)
    if(QM_OPTIMISE_SIZE)
      target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:/O1>)
    endif()
    target_compile_definitions(${target} PRIVATE _HAS_EXCEPTIONS=0)
    # The same objects from any checkout: the debug information names the compile folder by its
    # fixed name, and nothing of the terminal (its width, colours) reaches the recorded command.
    target_compile_options(${target} PRIVATE /clang:-ffile-compilation-dir=@PDB_FOLDER@ /clang:-fmessage-length=0
      /clang:-fdiagnostics-color=never)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER "${QM_RELATIVE_PATHS}")
    return()
  endif()
  # The symbols name the sources and the build folder relative to fixed roots, so that the .debug
  # files do not depend on where the tree was checked out or built. No stack protector: GCC's
  # needs a guard value that a C runtime's start-up sets. No loop turned into a memcpy or memset
  # call: there is no C runtime to take it.
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -ffunction-sections -fdata-sections
    -fno-stack-protector -fno-tree-loop-distribute-patterns
    $<$<CONFIG:Release>:-g> -ffile-prefix-map=${PROJECT_SOURCE_DIR}=${QM_SOURCE_ROOT_NAME}
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=${QM_BUILD_ROOT_NAME})
  if(QM_OPTIMISE_SIZE)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Release>:-Os>)
  endif()
endfunction()

function(qm_shipped_dll target)
  qm_shipped_code(${target})
  # The version resource's header, written by the configure.
  target_include_directories(${target} PRIVATE ${QM_GENERATED_INCLUDE})
  if(QM_SIGN_INPUTS)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QM_SIGN_INPUTS})
  endif()
  if(MSVC)
    # No C runtime at all: the entry point, the load configuration, the cookie and the compiler's
    # memcpy and memset are our own. The PDB is named by its file name only, so the DLL's bytes do
    # not depend on the build folder. /guard:cf marks the image and builds the guard tables,
    # /cetcompat marks it compatible with CET shadow stacks.
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/common/microsoft_abi_support.cpp)
    target_link_options(${target} PRIVATE /NODEFAULTLIB /ENTRY:QmDllEntry /guard:cf /cetcompat /OPT:REF /OPT:ICF
      /DEBUG /PDBALTPATH:%_PDB% /PDBSOURCEPATH:@PDB_FOLDER@ /Brepro /MANIFEST:NO)
    set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER "${QM_RELATIVE_PATHS}")
    target_link_libraries(${target} PRIVATE kernel32)
    qm_sign_commands(sign $<TARGET_FILE:${target}>)
    if(sign)
      add_custom_command(TARGET ${target} POST_BUILD ${sign} COMMENT "Signing ${target}" VERBATIM)
    endif()
    return()
  endif()
  # No C runtime at all: DllMain is the entry point, so nothing of the runtime's TLS callbacks,
  # at-exit table or pseudo-relocation runs in the host's process, and only what the code calls is
  # linked: the system libraries (a frame over a page would also need libgcc's ___chkstk_ms, a
  # call of a C runtime routine the routine itself, and the link then says so).
  target_link_options(${target} PRIVATE -nostdlib -nostartfiles -Wl,--entry=DllMain -Wl,--gc-sections)
  target_link_libraries(${target} PRIVATE kernel32)
  # GNU ld and objcopy write SOURCE_DATE_EPOCH as the PE header's and the export table's time.
  set(with_epoch ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${QM_SOURCE_DATE_EPOCH})
  set_target_properties(${target} PROPERTIES CXX_LINKER_LAUNCHER "${with_epoch}")
  set(dll $<TARGET_FILE:${target}>)
  # What the post-build steps write beside the DLL, named as plain paths (BYPRODUCTS takes no
  # target-dependent expression), so that every generator knows which rule makes them.
  set(beside_dll ${CMAKE_RUNTIME_OUTPUT_DIRECTORY}/${target})
  if(QM_MICROSOFT_ABI_DLLS)
    # The suites run against the Microsoft-ABI build of this DLL: it and its PDB take the place of
    # the one linked here, whose import library the test programs still link by (the same exports).
    set(msvc_dll ${QM_MICROSOFT_ABI_DLLS}/${target}.dll)
    set(msvc_pdb ${QM_MICROSOFT_ABI_DLLS}/${target}.pdb)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${msvc_dll} ${msvc_pdb})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E copy ${msvc_dll} ${dll}
      COMMAND ${CMAKE_COMMAND} -E copy ${msvc_pdb} $<TARGET_FILE_DIR:${target}>
      BYPRODUCTS ${beside_dll}.pdb
      COMMENT "${target}: the Microsoft-ABI build from ${QM_MICROSOFT_ABI_DLLS}"
      VERBATIM)
  elseif(CMAKE_BUILD_TYPE STREQUAL "Release")
    # Signed last: the strip would drop the certificate table and leave a stale entry behind.
    qm_sign_commands(sign ${dll})
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${with_epoch} ${CMAKE_OBJCOPY} --only-keep-debug ${dll} ${dll}.debug
      COMMAND ${with_epoch} ${CMAKE_OBJCOPY} --strip-all ${dll}
      COMMAND ${with_epoch} ${CMAKE_OBJCOPY} --add-gnu-debuglink=${dll}.debug ${dll}
      ${sign}
      BYPRODUCTS ${beside_dll}.dll.debug
      COMMENT "Splitting the symbols of ${target} into its .debug file"
      VERBATIM)
  endif()
endfunction()
