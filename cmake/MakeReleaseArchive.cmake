# cmake -DCONTENTS=<entry=source|...> -DPAGES=<page.md|...> -DNAME=<folder> -DARCHIVE=<zip>
#       -DSTAGE=<dir> -DEPOCH=<seconds> -DVERSION=<x.y.z> -DZIP=<zip> -P MakeReleaseArchive.cmake
# Stages the archive's files under <STAGE>/<NAME>/ by their entry names, writes README-release.md
# and SHA256SUMS, zips the folder in sorted order with one time and one file mode, and writes the
# zip's SHA-256 beside it (see ReleaseArchive.cmake).
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE "${STAGE}")
set(top "${STAGE}/${NAME}")
file(MAKE_DIRECTORY "${top}")
string(REPLACE "|" ";" contents "${CONTENTS}")
set(entries)
foreach(entry IN LISTS contents)
  string(REGEX MATCH "^[^=]*" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" source "${entry}")
  get_filename_component(folder "${top}/${name}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${source}" "${top}/${name}")
  list(APPEND entries "${name}")
endforeach()

# README-release.md: the release's pages of docs/, made for the archive (ReleaseReadme.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/ReleaseReadme.cmake)
string(REPLACE "|" ";" pages "${PAGES}")
qm_release_readme("${top}/README-release.md" "${VERSION}" ${pages})
list(APPEND entries README-release.md)

list(SORT entries)
set(sums "")
foreach(name IN LISTS entries)
  file(SHA256 "${top}/${name}" sum)
  string(APPEND sums "${sum}  ${name}\n")
endforeach()
file(WRITE "${top}/SHA256SUMS" "${sums}")
list(APPEND entries SHA256SUMS)
list(SORT entries)

set(zip_entries)
foreach(name IN LISTS entries)
  if(name MATCHES "\\.sh$")
    file(CHMOD "${top}/${name}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
      WORLD_READ WORLD_EXECUTE)
  else()
    file(CHMOD "${top}/${name}" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
  list(APPEND zip_entries "${NAME}/${name}")
endforeach()
# zip -X stores no owner and no file times beyond the entry's one DOS time, which comes from each
# file's time in the local zone: every file gets the commit's time, read in UTC.
set(ENV{TZ} UTC)
execute_process(COMMAND touch -d "@${EPOCH}" -- ${zip_entries} WORKING_DIRECTORY "${STAGE}" RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not set the times of the staged files")
endif()
file(REMOVE "${ARCHIVE}" "${ARCHIVE}.sha256")
execute_process(COMMAND "${ZIP}" -q -X -D -9 "${ARCHIVE}" -- ${zip_entries} WORKING_DIRECTORY "${STAGE}"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "could not write ${ARCHIVE}")
endif()
file(SHA256 "${ARCHIVE}" sum)
get_filename_component(archive_name "${ARCHIVE}" NAME)
file(WRITE "${ARCHIVE}.sha256" "${sum}  ${archive_name}\n")
