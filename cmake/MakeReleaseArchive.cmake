# cmake -DCONTENTS=<entry=source|...> -DPAGES=<page.md|...> -DARCHIVE=<zip> -DSTAGE=<dir>
#       -DEPOCH=<seconds> -DVERSION=<x.y.z> -DZIP=<zip> -P MakeReleaseArchive.cmake
# Stages the archive's files under their entry names, writes README-release.md and SHA256SUMS,
# and zips them in sorted order with one time and one file mode (see Release.cmake).
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${STAGE}")
file(MAKE_DIRECTORY "${STAGE}")
string(REPLACE "|" ";" contents "${CONTENTS}")
set(entries)
foreach(entry IN LISTS contents)
  string(REGEX MATCH "^[^=]*" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" source "${entry}")
  get_filename_component(folder "${STAGE}/${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${source}" "${STAGE}/${name}" ONLY_IF_DIFFERENT)
  list(APPEND entries "${name}")
endforeach()

# README-release.md: the release's pages of docs/, made for the archive (ReleaseReadme.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/ReleaseReadme.cmake)
string(REPLACE "|" ";" pages "${PAGES}")
qm_release_readme("${STAGE}/README-release.md" "${VERSION}" ${pages})
list(APPEND entries README-release.md)

list(SORT entries)
set(sums "")
foreach(name IN LISTS entries)
  file(SHA256 "${STAGE}/${name}" sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE "${STAGE}/SHA256SUMS" "${sums}")
list(APPEND entries SHA256SUMS)
list(SORT entries)

foreach(name IN LISTS entries)
  file(CHMOD "${STAGE}/${name}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endforeach()
# zip -X stores no owner and no file times beyond the entry's one DOS time, which comes from each
# file's time in the local zone: every file gets the commit's time, read in UTC.
set(ENV{TZ} UTC)
execute_process(COMMAND touch -d "@${EPOCH}" -- ${entries} WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not set the times of the staged files")
endif()
file(REMOVE "${ARCHIVE}")
execute_process(COMMAND "${ZIP}" -q -X -D -9 "${ARCHIVE}" -- ${entries} WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not write ${ARCHIVE}")
endif()
