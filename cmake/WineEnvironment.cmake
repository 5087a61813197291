# qm_wine_environment(<out-var> <environment>)
# The ENVIRONMENT property of a ctest entry that runs under Wine: the variables that
# scripts/lib/wine.env gives every run and the named environment ("programs", "package"), the
# same file every script reads, so that a program run by hand gets exactly its entry's.
function(qm_wine_environment out name)
  set(file ${PROJECT_SOURCE_DIR}/scripts/lib/wine.env)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} lines REGEX "^[a-z]+ ")
  set(environment)
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^([a-z]+) ([A-Z_]+=.*)$")
      continue()
    endif()
    if(CMAKE_MATCH_1 STREQUAL "every" OR CMAKE_MATCH_1 STREQUAL name)
      # A value's own ";" (WINEDLLOVERRIDES) must not split the property's list.
      string(REPLACE ";" "\\;" assignment "${CMAKE_MATCH_2}")
      list(APPEND environment "${assignment}")
    endif()
  endforeach()
  if(NOT environment)
    message(FATAL_ERROR "${file} gives no environment \"${name}\"")
  endif()
  set(${out} "${environment}" PARENT_SCOPE)
endfunction()
