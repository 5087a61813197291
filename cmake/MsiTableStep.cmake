# cmake -DMSIBUILD=<msibuild> -DMSI=<package.msi> -DSQL=<statements.sql> -P MsiTableStep.cmake
# Applies each statement of the .sql file (one per line; "--" comments and empty lines skipped) to
# the package with msibuild, one call per statement, and fails on the first that msibuild refuses.
file(STRINGS "${SQL}" lines ENCODING UTF-8)
set(applied 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" statement)
  if(statement STREQUAL "" OR statement MATCHES "^--")
    continue()
  endif()
  execute_process(COMMAND "${MSIBUILD}" "${MSI}" -q "${statement}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "msibuild refused, for ${MSI}: ${statement}")
  endif()
  math(EXPR applied "${applied} + 1")
endforeach()
if(applied EQUAL 0)
  message(FATAL_ERROR "${SQL} holds no statement")
endif()
