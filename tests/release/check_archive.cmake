# cmake -DARCHIVE=<zip> -DNAME=<top folder> -DBUILT=<entry=file|...> -DSCRATCH=<dir> -P check_archive.cmake
# The release archive holds exactly its files, in sorted order, under one top folder; every sum
# in SHA256SUMS is right and covers every other file; the .sha256 beside the zip is the zip's;
# the DLLs, PDBs and import libraries are byte for byte the build's; README-release.md names no
# file outside the archive.
cmake_minimum_required(VERSION 3.20)
set(expected
  CHANGELOG.md README-release.md SHA256SUMS bin/setupactions.dll bin/setupactions.pdb bin/snapkeeper.dll
  bin/snapkeeper.pdb include/snapkeeper.h lib/cmake/QuillmereSetup/QuillmereSetupConfig.cmake
  lib/cmake/QuillmereSetup/QuillmereSetupConfigVersion.cmake lib/libsetupactions.dll.a lib/libsnapkeeper.dll.a
  lib/setupactions.def lib/setupactions.lib lib/snapkeeper.def lib/snapkeeper.lib package/quillmere_actions.wxi
  package/quillmere_sample.wxs package/set-action-types.sh)
set(failures 0)
macro(fail text)
  message(SEND_ERROR "${text}")
  math(EXPR failures "${failures} + 1")
endmacro()

# The entries as the archive lists them, in its own order, each under the top folder.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf "${ARCHIVE}" OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot read ${ARCHIVE}")
endif()
string(STRIP "${listing}" listing)
string(REPLACE "\n" ";" entries "${listing}")
set(expected_entries)
foreach(name IN LISTS expected)
  list(APPEND expected_entries "${NAME}/${name}")
endforeach()
if(NOT entries STREQUAL expected_entries)
  fail("entries, in archive order:\n  ${entries}\nexpected:\n  ${expected_entries}")
endif()

# The published sum: "<sum>  <zip name>", the zip's own.
file(SHA256 "${ARCHIVE}" zip_sum)
get_filename_component(zip_name "${ARCHIVE}" NAME)
if(NOT EXISTS "${ARCHIVE}.sha256")
  fail("no ${ARCHIVE}.sha256 beside the archive")
else()
  file(READ "${ARCHIVE}.sha256" published)
  if(NOT published STREQUAL "${zip_sum}  ${zip_name}\n")
    fail("${ARCHIVE}.sha256 says \"${published}\", the zip is ${zip_sum}")
  endif()
endif()

file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}")
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf "${ARCHIVE}" WORKING_DIRECTORY "${SCRATCH}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "cannot unpack ${ARCHIVE}")
endif()
set(top "${SCRATCH}/${NAME}")
file(GLOB_RECURSE unpacked LIST_DIRECTORIES false RELATIVE "${top}" "${SCRATCH}/*")
list(SORT unpacked)
if(NOT unpacked STREQUAL expected)
  fail("unpacked files under ${NAME}/:\n  ${unpacked}")
endif()

# SHA256SUMS: one line per other file, "<sum>  <name>", each sum right.
file(STRINGS "${top}/SHA256SUMS" lines)
set(summed)
foreach(line IN LISTS lines)
  if(NOT line MATCHES "^([0-9a-f]+)  (.+)$")
    fail("SHA256SUMS: not a sum line: ${line}")
    continue()
  endif()
  set(sum ${CMAKE_MATCH_1})
  set(name ${CMAKE_MATCH_2})
  list(APPEND summed ${name})
  if(NOT EXISTS "${top}/${name}")
    fail("SHA256SUMS names ${name}, which the archive does not hold")
    continue()
  endif()
  file(SHA256 "${top}/${name}" actual)
  if(NOT actual STREQUAL sum)
    fail("SHA256SUMS: ${name} is ${actual}, listed as ${sum}")
  endif()
endforeach()
set(others ${expected})
list(REMOVE_ITEM others SHA256SUMS)
if(NOT summed STREQUAL others)
  fail("SHA256SUMS lists:\n  ${summed}\nexpected every other file:\n  ${others}")
endif()

# What the build made, byte for byte.
string(REPLACE "|" ";" built "${BUILT}")
foreach(pair IN LISTS built)
  string(REGEX MATCH "^[^=]*" name "${pair}")
  string(REGEX REPLACE "^[^=]*=" "" file "${pair}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files "${top}/${name}" "${file}" RESULT_VARIABLE differs)
  if(differs)
    fail("${name} is not the build's ${file}")
  endif()
endforeach()

# README-release.md: the pages for callers and package authors, and nothing that only the
# source tree has.
file(READ "${top}/README-release.md" readme)
foreach(heading "## For client developers" "## For package authors" "## Symbols" "## Verifying")
  string(FIND "${readme}" "\n${heading}" at)
  if(at EQUAL -1)
    fail("README-release.md has no section \"${heading}\"")
  endif()
endforeach()
# A folder of the tree named as the start of a path (not lib/cmake/ of the archive), or a marker
# of the tree's own text left over.
foreach(outside "tests/" "scripts/" "build/" "cmake/" "standins/" "docs/" "demo/" "bench/" "common/"
                "setupactions/" "snapkeeper/" ".ci/" "<!--" "CMakeLists.txt")
  string(REPLACE "." "\\." pattern "${outside}")
  if(readme MATCHES "(^|[^A-Za-z0-9_./-])(${pattern}[^\n]*)")
    fail("README-release.md names \"${outside}\", outside the archive: ${CMAKE_MATCH_2}")
  endif()
endforeach()

file(REMOVE_RECURSE "${SCRATCH}")
if(failures)
  message(FATAL_ERROR "${failures} check(s) of ${ARCHIVE} failed")
endif()
list(LENGTH expected count)
message(STATUS "${ARCHIVE}: the ${count} files under ${NAME}/, every sum right, the binaries the build's")
