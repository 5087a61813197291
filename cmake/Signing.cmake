# Authenticode signatures for the shipped DLLs and the sample packages, when a certificate is
# given at configure time:
#   -DQM_SIGN_CERT=<certificate.pem> -DQM_SIGN_KEY=<key.pem> [-DQM_SIGN_TIMESTAMP_URL=<RFC 3161 URL>]
# SHA-256, with osslsigncode (Debian's 2.5 takes these options). A file is signed after the last
# step that rewrites it: a strip or a table update afterwards would drop or break the signature.
set(QM_SIGN_CERT "" CACHE FILEPATH "PEM certificate (with its chain) that signs the DLLs and packages")
set(QM_SIGN_KEY "" CACHE FILEPATH "PEM private key of QM_SIGN_CERT")
set(QM_SIGN_TIMESTAMP_URL "" CACHE STRING "RFC 3161 time-stamping server for the signatures (optional)")
set(QM_SIGN_DESCRIPTION "Quillmere setup libraries")

set(QM_SIGNING OFF)
if(QM_SIGN_CERT OR QM_SIGN_KEY)
  if(NOT QM_SIGN_CERT OR NOT QM_SIGN_KEY)
    message(FATAL_ERROR "Signing needs both QM_SIGN_CERT and QM_SIGN_KEY")
  endif()
  find_program(QM_OSSLSIGNCODE osslsigncode)
  if(NOT QM_OSSLSIGNCODE)
    message(FATAL_ERROR "QM_SIGN_CERT is set but osslsigncode is not installed (scripts/install-deps.sh)")
  endif()
  set(QM_SIGNING ON)
endif()

# The files a signed output depends on: a new certificate signs again.
set(QM_SIGN_INPUTS)
if(QM_SIGNING)
  set(QM_SIGN_INPUTS ${QM_SIGN_CERT} ${QM_SIGN_KEY})
endif()

# qm_sign_commands(<out-var> <file>)
# The COMMAND lines that sign <file> in place (osslsigncode writes a new file), or none when no
# certificate is configured.
function(qm_sign_commands out file)
  set(commands)
  if(QM_SIGNING)
    set(timestamp)
    if(QM_SIGN_TIMESTAMP_URL)
      set(timestamp -ts ${QM_SIGN_TIMESTAMP_URL})
    endif()
    set(commands
      COMMAND ${QM_OSSLSIGNCODE} sign -certs ${QM_SIGN_CERT} -key ${QM_SIGN_KEY} -h sha256
        -n ${QM_SIGN_DESCRIPTION} ${timestamp} -in ${file} -out ${file}.signed
      COMMAND ${CMAKE_COMMAND} -E rename ${file}.signed ${file})
  endif()
  set(${out} ${commands} PARENT_SCOPE)
endfunction()
