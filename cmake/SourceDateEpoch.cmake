# QM_SOURCE_DATE_EPOCH: the one time that the shipped files carry (PE timestamps, the release
# archive's entries), so that the same source gives the same bytes in any folder at any time.
# SOURCE_DATE_EPOCH when the environment gives it, else the commit's date in a git checkout, else
# a fixed time (a source tree without git, such as an unpacked release).
set(QM_FIXED_SOURCE_DATE_EPOCH 1704067200) # 2024-01-01 00:00:00 UTC
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(QM_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  set(QM_SOURCE_DATE_EPOCH ${QM_FIXED_SOURCE_DATE_EPOCH})
  find_package(Git QUIET)
  if(GIT_FOUND)
    # Only this tree's own checkout counts, not one that merely contains the folder.
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE top RESULT_VARIABLE failed
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT failed AND top STREQUAL PROJECT_SOURCE_DIR)
      execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE commit_time RESULT_VARIABLE failed
        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(NOT failed AND commit_time MATCHES "^[0-9]+$")
        set(QM_SOURCE_DATE_EPOCH ${commit_time})
      endif()
    endif()
  endif()
endif()
