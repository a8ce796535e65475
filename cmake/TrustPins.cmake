# What a launcher trusts, fixed at build time: the SHA-256 of its publisher's
# signing certificate (DER) and of the one archive it ships with, compiled in
# as the header TrustPins.h. Included by the project (configure time) and run
# as a script at build time, by the tests for launchers pinned to throw-away
# keys and by payload/ for the archive that the tree builds:
#   cmake -DPUBLISHER_CERTIFICATE=FILE -DARCHIVE=FILE -DOUTPUT=HEADER -P TrustPins.cmake
# Each input is checked here, and a bad one stops the build with its reason.

set(trust_pins_template ${CMAKE_CURRENT_LIST_DIR}/TrustPins.h.in)

# Sets `out` to the certificates in `file` as PEM text: a PEM file of one or
# more, one DER certificate, or a PKCS#7 bundle (.p7b) in either form, as
# certificate authorities and signing services hand out chains.
function(tquillpak_certificates_pem out file)
  find_program(OPENSSL openssl REQUIRED)
  file(READ ${file} text)
  if(text MATCHES "-----BEGIN CERTIFICATE-----")
    set(${out} "${text}" PARENT_SCOPE)
    return()
  endif()
  foreach(command IN ITEMS "x509;-inform;DER" "pkcs7;-inform;DER;-print_certs"
                           "pkcs7;-inform;PEM;-print_certs")
    execute_process(COMMAND ${OPENSSL} ${command} -in ${file}
                    RESULT_VARIABLE status OUTPUT_VARIABLE pem ERROR_QUIET)
    if(status EQUAL 0 AND pem MATCHES "-----BEGIN CERTIFICATE-----")
      set(${out} "${pem}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Sets `out` to one line that names the certificate in the DER file `der`:
# subject, issuer, validity and SHA-256.
function(tquillpak_describe_certificate out der)
  find_program(OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${OPENSSL} x509 -inform DER -in ${der} -noout -nameopt RFC2253
                          -subject -issuer -startdate -enddate
                  OUTPUT_VARIABLE info ERROR_QUIET)
  foreach(field subject issuer notBefore notAfter)
    string(REGEX MATCH "${field}=([^\n]*)" ignored "${info}")
    set(${field} "${CMAKE_MATCH_1}")
  endforeach()
  file(SHA256 ${der} digest)
  string(CONCAT description "subject \"${subject}\", issuer \"${issuer}\", "
                "valid ${notBefore} to ${notAfter}, SHA-256 ${digest}")
  set(${out} "${description}" PARENT_SCOPE)
endfunction()

# Sets `out` to the DER file `der` of the one code-signing certificate in
# `file`: the certificate that is no certificate authority and whose extended
# key usage, where it has one, allows code signing. A chain may come in any
# order (signing services often put the root first); pinning its root would
# make the launcher refuse every genuine archive, so anything but exactly one
# such certificate stops the configure, naming what the file holds.
function(tquillpak_certificate_der out setting file der)
  if(NOT EXISTS ${file} OR IS_DIRECTORY ${file})
    message(FATAL_ERROR "${setting}: no file ${file}")
  endif()
  find_program(OPENSSL openssl REQUIRED)
  tquillpak_certificates_pem(pem ${file})
  string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" blocks
                        "${pem}")
  set(found)
  set(leaves)
  set(seen)
  set(index 0)
  foreach(block IN LISTS blocks)
    math(EXPR index "${index} + 1")
    set(candidate ${der}.${index})
    file(WRITE ${candidate}.pem "${block}\n")
    execute_process(COMMAND ${OPENSSL} x509 -in ${candidate}.pem -outform DER -out ${candidate}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${setting}: certificate ${index} in ${file} cannot be read by openssl")
    endif()
    file(SHA256 ${candidate} digest)
    list(FIND seen ${digest} seen_at)
    if(NOT seen_at EQUAL -1)
      continue()  # the same certificate twice is still one
    endif()
    list(APPEND seen ${digest})
    execute_process(COMMAND ${OPENSSL} x509 -in ${candidate}.pem -noout
                            -ext basicConstraints,extendedKeyUsage
                    OUTPUT_VARIABLE extensions ERROR_QUIET)
    string(REGEX MATCH "Extended Key Usage:[^\n]*\n *([^\n]*)" usage "${extensions}")
    set(usage "${CMAKE_MATCH_1}")
    if(extensions MATCHES "CA:TRUE")
      set(role "a certificate authority")
    elseif(usage AND NOT usage MATCHES "Code Signing|Any Extended Key Usage")
      set(role "not for code signing (extended key usage: ${usage})")
    else()
      set(role "a code-signing certificate")
      list(APPEND leaves ${candidate})
    endif()
    tquillpak_describe_certificate(description ${candidate})
    string(REPLACE ";" "," description "${description}")
    list(APPEND found "${index}: ${description}: ${role}")
  endforeach()
  if(NOT found)
    message(FATAL_ERROR "${setting}: ${file} holds no certificate that openssl can read "
                        "(PEM, DER or PKCS#7)")
  endif()
  list(LENGTH leaves count)
  if(NOT count EQUAL 1)
    list(JOIN found "\n  " found_text)
    message(FATAL_ERROR "${setting}: ${file} must hold exactly one code-signing certificate "
                        "(no certificate authority, extended key usage allowing code signing) "
                        "to pin, but holds ${count}. The certificates in it:\n  ${found_text}")
  endif()
  file(COPY_FILE ${leaves} ${der})
  set(${out} ${der} PARENT_SCOPE)
endfunction()

# Sets `out` to the signing certificate of the PKCS#12 file `file` (its
# password in the first line of `password_file`, if given), as DER in `der`.
function(tquillpak_pkcs12_certificate_der out setting file password_file der)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${setting}: no file ${file}")
  endif()
  find_program(OPENSSL openssl REQUIRED)
  if(password_file)
    set(password file:${password_file})
  else()
    set(password pass:)
  endif()
  # The signer's own certificate only (-clcerts), not its chain; the
  # password goes to openssl as the file's name.
  execute_process(COMMAND ${OPENSSL} pkcs12 -in ${file} -passin ${password} -nokeys -clcerts
                  COMMAND ${OPENSSL} x509 -outform DER -out ${der}
                  RESULTS_VARIABLE statuses OUTPUT_QUIET ERROR_QUIET)
  if(NOT statuses STREQUAL "0;0")
    # openssl cannot tell a wrong password from a file of another kind.
    if(password_file)
      set(reason "with the password in ${password_file} (TQUILLPAK_SIGN_PASSWORD_FILE): "
                 "a wrong password, or no PKCS#12 file")
    else()
      set(reason "without a password: set TQUILLPAK_SIGN_PASSWORD_FILE to a file whose "
                 "first line is its password, or it is no PKCS#12 file")
    endif()
    string(CONCAT reason ${reason})
    message(FATAL_ERROR "${setting}: cannot read the signing certificate from ${file} ${reason}")
  endif()
  set(${out} ${der} PARENT_SCOPE)
endfunction()

# Sets `out` to the SHA-256 of `file` as a C initializer ("0x12, 0xab, ...")
# and `hex` to it as text.
function(tquillpak_pin_bytes out hex file)
  file(SHA256 ${file} digest)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1, " bytes ${digest})
  string(REGEX REPLACE ", $" "" bytes "${bytes}")
  set(${out} "${bytes}" PARENT_SCOPE)
  set(${hex} ${digest} PARENT_SCOPE)
endfunction()

# Writes `output` with the pins of the certificate DER file `publisher_der`
# and the archive `archive` (either may be empty: no such pin; the archive's
# pin carries its size), and says which pins are in.
function(tquillpak_write_trust_pins output publisher_der archive)
  set(publisher_pinned false)
  set(publisher_pin_bytes 0)
  set(archive_pinned false)
  set(archive_pin_bytes 0)
  set(archive_size 0)
  set(archive_size_text)
  set(pins)
  if(publisher_der)
    tquillpak_pin_bytes(publisher_pin_bytes publisher_hex ${publisher_der})
    set(publisher_pinned true)
    list(APPEND pins "publisher certificate SHA-256 ${publisher_hex}")
    tquillpak_describe_certificate(publisher_description ${publisher_der})
    message(STATUS "Publisher pin: ${publisher_description}")
  endif()
  if(archive)
    if(NOT EXISTS ${archive} OR IS_DIRECTORY ${archive})
      message(FATAL_ERROR "TQUILLPAK_ARCHIVE: no file ${archive}")
    endif()
    file(SIZE ${archive} archive_size)
    if(archive_size EQUAL 0)
      message(FATAL_ERROR "TQUILLPAK_ARCHIVE: ${archive} is empty")
    endif()
    tquillpak_pin_bytes(archive_pin_bytes archive_hex ${archive})
    set(archive_pinned true)
    set(archive_size_text ${archive_size})
    list(APPEND pins "archive SHA-256 ${archive_hex}" "archive size ${archive_size} bytes")
  endif()
  if(pins)
    list(JOIN pins "; " pins_text)
    message(STATUS "Launcher pins: ${pins_text}")
  else()
    message(STATUS "Launcher pins: none (a signed launcher trusts its own file's signer; an "
                   "unsigned one runs any archive)")
  endif()
  configure_file(${trust_pins_template} ${output} @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  set(publisher_der)
  if(PUBLISHER_CERTIFICATE)
    tquillpak_certificate_der(publisher_der TQUILLPAK_PUBLISHER_CERTIFICATE
                              ${PUBLISHER_CERTIFICATE} ${OUTPUT}.der)
  endif()
  tquillpak_write_trust_pins(${OUTPUT} "${publisher_der}" "${ARCHIVE}")
  return()
endif()

set(TQUILLPAK_PUBLISHER_CERTIFICATE "" CACHE FILEPATH
    "Certificate (PEM, DER or PKCS#7, the public part, alone or with its chain) of a launcher signed after the build; pins it")
set(TQUILLPAK_ARCHIVE "" CACHE FILEPATH
    "The archive the launcher ships with; the launcher then runs only a file of these bytes")
option(TQUILLPAK_PIN_ARCHIVE
       "Pin the archive that this tree builds (varnholt.exe, as signed): the launcher runs only it"
       OFF)
if(TQUILLPAK_PIN_ARCHIVE AND TQUILLPAK_ARCHIVE)
  message(FATAL_ERROR "TQUILLPAK_PIN_ARCHIVE pins the archive that this tree builds, "
                      "TQUILLPAK_ARCHIVE one made elsewhere: set one of them")
endif()

# The publisher pin: the certificate given, or the one the build signs with.
set(pins_dir ${CMAKE_BINARY_DIR}/generated/pins)
file(MAKE_DIRECTORY ${pins_dir})
set(publisher_der)
set(signing_der)
if(TQUILLPAK_SIGN_PKCS12)
  tquillpak_pkcs12_certificate_der(signing_der TQUILLPAK_SIGN_PKCS12 ${TQUILLPAK_SIGN_PKCS12}
                                   "${TQUILLPAK_SIGN_PASSWORD_FILE}" ${pins_dir}/signing.der)
elseif(TQUILLPAK_SIGN_CERTIFICATE)
  tquillpak_certificate_der(signing_der TQUILLPAK_SIGN_CERTIFICATE ${TQUILLPAK_SIGN_CERTIFICATE}
                            ${pins_dir}/signing.der)
endif()
if(TQUILLPAK_PUBLISHER_CERTIFICATE)
  tquillpak_certificate_der(publisher_der TQUILLPAK_PUBLISHER_CERTIFICATE
                            ${TQUILLPAK_PUBLISHER_CERTIFICATE} ${pins_dir}/publisher.der)
  if(signing_der)
    file(SHA256 ${signing_der} signing_hash)
    file(SHA256 ${publisher_der} publisher_hash)
    if(NOT signing_hash STREQUAL publisher_hash)
      message(FATAL_ERROR "TQUILLPAK_PUBLISHER_CERTIFICATE is not the certificate the build "
                          "signs with: the launcher would refuse its own archive")
    endif()
  endif()
else()
  set(publisher_der ${signing_der})
endif()
add_library(trust_pins INTERFACE)
if(TQUILLPAK_PIN_ARCHIVE)
  # The archive exists only once it is built and signed, so its pin is
  # written then, by payload/, into a folder of its own: a header left from
  # a configure without this setting is never taken for it.
  set(tquillpak_own_archive_pins_dir ${pins_dir}/own-archive)
  set(tquillpak_pins_publisher_der "${publisher_der}")
  if(publisher_der)
    tquillpak_describe_certificate(publisher_description ${publisher_der})
    message(STATUS "Publisher pin: ${publisher_description}")
  endif()
  message(STATUS "Launcher pins: the archive that this tree builds, pinned once it is built")
  target_include_directories(trust_pins INTERFACE ${tquillpak_own_archive_pins_dir})
else()
  tquillpak_write_trust_pins(${pins_dir}/TrustPins.h "${publisher_der}" "${TQUILLPAK_ARCHIVE}")
  target_include_directories(trust_pins INTERFACE ${pins_dir})
endif()
