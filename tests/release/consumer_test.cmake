# cmake -DARCHIVE=<zip> -DNAME=<top folder> -DSOURCE=<source tree> -DSTANDIN=<stand-in vssapi.dll>
#       -DWIXL=<wixl> -DMSIINFO=<msiinfo> -DSCRATCH=<dir> -P consumer_test.cmake
# The release used as a Windows team uses it, from the archive alone: unpacked into a fresh folder,
# a C and a C++ program built through find_package(QuillmereSetup) with each toolchain and run
# under Wine against the stand-in VSS service, and the sample package built from package/ with
# wixl and the archive's table step. From the tree it takes only what a team has of its own: the
# toolchain files, the consumer project (tests/release/consumer) and a VSS service to run
# against. Run inside a started Wine prefix (WINEPREFIX and the programs' environment set).
cmake_minimum_required(VERSION 3.20)
set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/unpacked")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ARCHIVE}" WORKING_DIRECTORY "${SCRATCH}/unpacked"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot unpack ${ARCHIVE}")
endif()
set(release "${SCRATCH}/unpacked/${NAME}")

# The programs, with each toolchain, as a team's own project.
foreach(toolchain IN ITEMS mingw-w64-x86_64 clang-cl-x86_64)
  set(build "${SCRATCH}/consumer-${toolchain}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}/tests/release/consumer" -B "${build}"
      "-DCMAKE_TOOLCHAIN_FILE=${SOURCE}/cmake/${toolchain}.cmake" -DCMAKE_BUILD_TYPE=Release
      "-DCMAKE_PREFIX_PATH=${release}"
    OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
  if(failed)
    fail("${toolchain}: find_package(QuillmereSetup) and the configure failed:\n${said}")
    continue()
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build "${build}" OUTPUT_VARIABLE said ERROR_VARIABLE said
    RESULT_VARIABLE failed)
  if(failed)
    fail("${toolchain}: the consumer programs did not build:\n${said}")
    continue()
  endif()
  file(COPY_FILE "${STANDIN}" "${build}/vssapi.dll")
  foreach(program IN ITEMS consumer_c consumer_cpp)
    execute_process(COMMAND wine "${program}.exe" WORKING_DIRECTORY "${build}" OUTPUT_VARIABLE said
      ERROR_VARIABLE errors RESULT_VARIABLE exit_code)
    string(REPLACE "\r" "" said "${said}")
    # Wine gives Linux the low 8 bits of the exit code: the last line says the rest.
    if(NOT exit_code EQUAL 0 OR NOT said MATCHES "consumer: all steps held\n$")
      fail("${toolchain}: ${program}.exe ended with ${exit_code}:\n${said}${errors}")
    else()
      message(STATUS "${toolchain}: ${program}.exe: all steps held")
    endif()
  endforeach()
endforeach()

# The sample package from the archive's package/ folder, with placeholder payload files, built
# with the commands README-release.md gives.
set(package "${SCRATCH}/package")
file(MAKE_DIRECTORY "${package}/Bin")
foreach(file IN ITEMS quillmere_actions.wxi quillmere_sample.wxs set-action-types.sh)
  file(COPY_FILE "${release}/package/${file}" "${package}/${file}")
endforeach()
file(COPY_FILE "${release}/bin/setupactions.dll" "${package}/setupactions.dll")
foreach(placeholder IN ITEMS QuillmereClient.exe Bin/cbfsinst.dll Bin/cbfs.cab)
  file(WRITE "${package}/${placeholder}" "placeholder for ${placeholder}\n")
endforeach()
set(msi QuillmereSample-1.0.0.msi)
execute_process(COMMAND "${WIXL}" -a x64 -D ProductVersion=1.0.0 -o ${msi} quillmere_sample.wxs
  WORKING_DIRECTORY "${package}" OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
if(failed)
  fail("wixl did not build the sample from the archive's package/:\n${said}")
else()
  execute_process(COMMAND bash set-action-types.sh ${msi} WORKING_DIRECTORY "${package}"
    OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
  if(failed)
    fail("set-action-types.sh failed:\n${said}")
  endif()
  execute_process(COMMAND "${MSIINFO}" export ${msi} CustomAction WORKING_DIRECTORY "${package}"
    OUTPUT_VARIABLE table RESULT_VARIABLE failed)
  string(REPLACE "\r" "" table "${table}")
  # Action, Type, Source, Target: every row of the include file, as the WiX toolset would type it.
  set(rows
    "TestDrivers\t1\tSetupActionsDll\tTestDrivers"
    "SetDriverFolderForNewInstall\t51\tINSTALLDRIVER\t[APPDIR]"
    "SetInstallDriversData\t51\tInstallDrivers\t[INSTALLDRIVER]"
    "SetInstallDriversAsPnPData\t51\tInstallDriversAsPnP\t[INSTALLDRIVER]"
    "SetRestartExplorerData\t51\tRestartExplorer\tNO"
    "SetStartClientData\t51\tStartClient\tNO"
    "StopClient\t1\tSetupActionsDll\tStopClient"
    "InstallDrivers\t3073\tSetupActionsDll\tInstallDrivers"
    "InstallDriversAsPnP\t3073\tSetupActionsDll\tInstallDriversAsPnP"
    "RestartExplorer\t17409\tSetupActionsDll\tRestartExplorer"
    "StartClient\t17409\tSetupActionsDll\tStartClient"
    "CheckQuillmereRegistry\t1\tSetupActionsDll\tCheckQuillmereRegistry")
  string(REGEX MATCHALL "\n[A-Za-z]+\t[0-9]+\t[^\n]*" found "${table}")
  list(LENGTH found found_count)
  list(LENGTH rows row_count)
  if(NOT found_count EQUAL row_count)
    fail("the sample's CustomAction table has ${found_count} rows, not ${row_count}:\n${table}")
  endif()
  foreach(row IN LISTS rows)
    string(REPLACE "\t" "\\t" shown "${row}")
    string(REGEX REPLACE "([][.^$*+?()|\\\\])" "\\\\\\1" pattern "${row}")
    if(NOT table MATCHES "\n${pattern}\t*\n")
      fail("the sample's CustomAction table has no row ${shown}:\n${table}")
    endif()
  endforeach()
  if(failures EQUAL 0)
    message(STATUS "the sample package from package/: ${row_count} custom actions with their types")
  endif()
endif()

if(failures)
  message(FATAL_ERROR "${failures} check(s) of the release as a consumer uses it failed")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
