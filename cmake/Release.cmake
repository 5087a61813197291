# The release archive, quillmere-setup-<version>-win64.zip in the build folder (target `release`,
# part of the default build): what a Windows team takes into its product, and nothing else.
#   bin/      the two DLLs (signed when a certificate is configured)
#   debug/    their symbol files
#   include/  snapkeeper.h
#   lib/      the import libraries and each DLL's own .def (an MSVC caller runs `lib /def` on it)
#   package/  the sample .wxs and its post-build table step
#   README-release.md  the release's pages of docs/ (ReleaseReadme.cmake)
#   SHA256SUMS         of every other file
# The same bytes from every build of a commit: entries sorted, every time the commit's
# (QM_SOURCE_DATE_EPOCH), every file mode the same, no owner or extra times (zip -X). The archive ships the mingw-w64 build.
find_program(QM_ZIP zip)

function(qm_release_archive)
  if(NOT QM_ZIP)
    message(WARNING "No release archive: zip is not installed (scripts/install-deps.sh)")
    return()
  endif()
  set(archive ${CMAKE_BINARY_DIR}/quillmere-setup-${PROJECT_VERSION}-win64.zip)
  set(contents
    "bin/snapkeeper.dll=$<TARGET_FILE:snapkeeper>"
    "bin/setupactions.dll=$<TARGET_FILE:setupactions>"
    "debug/snapkeeper.dll.debug=$<TARGET_FILE:snapkeeper>.debug"
    "debug/setupactions.dll.debug=$<TARGET_FILE:setupactions>.debug"
    "include/snapkeeper.h=${PROJECT_SOURCE_DIR}/include/snapkeeper.h"
    "lib/$<TARGET_LINKER_FILE_NAME:snapkeeper>=$<TARGET_LINKER_FILE:snapkeeper>"
    "lib/$<TARGET_LINKER_FILE_NAME:setupactions>=$<TARGET_LINKER_FILE:setupactions>"
    "lib/snapkeeper.def=${PROJECT_SOURCE_DIR}/snapkeeper/snapkeeper.def"
    "lib/setupactions.def=${PROJECT_SOURCE_DIR}/setupactions/exports/setupactions.def"
    "package/quillmere_sample.wxs=${PROJECT_SOURCE_DIR}/package/quillmere_sample.wxs"
    "package/action_types.sql=${PROJECT_SOURCE_DIR}/package/action_types.sql")
  set(sources)
  foreach(entry IN LISTS contents)
    string(REGEX REPLACE "^[^=]*=" "" source "${entry}")
    list(APPEND sources "${source}")
  endforeach()
  # The pages README-release.md is made of, the title page first.
  set(pages ${PROJECT_SOURCE_DIR}/docs/release.md ${PROJECT_SOURCE_DIR}/docs/callers.md
    ${PROJECT_SOURCE_DIR}/docs/package-authors.md ${PROJECT_SOURCE_DIR}/docs/windows.md)
  string(JOIN "|" pages_arg ${pages})
  string(JOIN "|" contents_arg ${contents})
  add_custom_command(OUTPUT ${archive}
    COMMAND ${CMAKE_COMMAND} "-DCONTENTS=${contents_arg}" "-DPAGES=${pages_arg}"
      -DARCHIVE=${archive} -DSTAGE=${CMAKE_BINARY_DIR}/release -DEPOCH=${QM_SOURCE_DATE_EPOCH}
      -DVERSION=${PROJECT_VERSION} -DZIP=${QM_ZIP} -P ${PROJECT_SOURCE_DIR}/cmake/MakeReleaseArchive.cmake
    DEPENDS snapkeeper setupactions ${sources} ${pages} ${PROJECT_SOURCE_DIR}/cmake/MakeReleaseArchive.cmake
      ${PROJECT_SOURCE_DIR}/cmake/ReleaseReadme.cmake
    COMMENT "Release archive: ${archive}"
    VERBATIM)
  add_custom_target(release ALL DEPENDS ${archive})
  set(QM_RELEASE_ARCHIVE ${archive} PARENT_SCOPE)
endfunction()
