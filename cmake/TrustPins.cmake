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

set(tquillpak_code_signing_role "a code-signing certificate")

# Sets `out` to what the certificate in the PEM file `pem` is:
# tquillpak_code_signing_role when it is no certificate authority and its
# extended key usage, where it has one, allows code signing; else why not.
function(tquillpak_certificate_role out pem)
  find_program(OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${OPENSSL} x509 -in ${pem} -noout -ext basicConstraints,extendedKeyUsage
                  OUTPUT_VARIABLE extensions ERROR_QUIET)
  string(REGEX MATCH "Extended Key Usage:[^\n]*\n *([^\n]*)" usage "${extensions}")
  set(usage "${CMAKE_MATCH_1}")
  if(extensions MATCHES "CA:TRUE")
    set(${out} "a certificate authority" PARENT_SCOPE)
  elseif(usage AND NOT usage MATCHES "Code Signing|Any Extended Key Usage")
    set(${out} "not for code signing (extended key usage: ${usage})" PARENT_SCOPE)
  else()
    set(${out} "${tquillpak_code_signing_role}" PARENT_SCOPE)
  endif()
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
    tquillpak_certificate_role(role ${candidate}.pem)
    if(role STREQUAL tquillpak_code_signing_role)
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
  # The launcher still starts what an expired certificate signed, under its
  # pin; but nothing new can be signed with it.
  execute_process(COMMAND ${OPENSSL} x509 -inform DER -in ${der} -noout -checkend 0
                  RESULT_VARIABLE valid OUTPUT_QUIET ERROR_QUIET)
  if(NOT valid EQUAL 0)
    execute_process(COMMAND ${OPENSSL} x509 -inform DER -in ${der} -noout -nameopt RFC2253
                            -subject -enddate
                    OUTPUT_VARIABLE info ERROR_QUIET)
    string(REGEX MATCH "subject=([^\n]*)" ignored "${info}")
    set(subject "${CMAKE_MATCH_1}")
    string(REGEX MATCH "notAfter=([^\n]*)" ignored "${info}")
    message(WARNING "${setting}: the certificate pinned, ${subject}, expired on ${CMAKE_MATCH_1}: "
                    "no new archive can be signed with it, and outside the launcher Windows takes "
                    "what it signed only with a time stamp from before then")
  endif()
  set(${out} ${der} PARENT_SCOPE)
endfunction()

# Sets `out` to how openssl takes the password in `password_file` (empty:
# none): the file's text without its final line ending, LF or CR LF, as
# osslsigncode takes it when it signs; with `keep_cr`, a final CR kept, as
# `openssl ... -passout file:` takes a line of a file written on Windows. It
# reaches openssl in the environment, never on a command line or in a file
# of the build tree.
function(tquillpak_password_source out password_file keep_cr)
  if(NOT password_file)
    set(${out} pass: PARENT_SCOPE)
    return()
  endif()
  if(NOT EXISTS ${password_file} OR IS_DIRECTORY ${password_file})
    message(FATAL_ERROR "TQUILLPAK_SIGN_PASSWORD_FILE: no file ${password_file}")
  endif()
  file(READ ${password_file} password)
  string(REGEX REPLACE "\r?\n$" "" password "${password}")
  if(password MATCHES "[\r\n]")
    message(FATAL_ERROR "TQUILLPAK_SIGN_PASSWORD_FILE: ${password_file} holds more than one "
                        "line; it must hold the password alone")
  endif()
  if(keep_cr)
    string(APPEND password "\r")
  endif()
  set(ENV{TQUILLPAK_SIGN_PASSWORD} "${password}")
  set(${out} env:TQUILLPAK_SIGN_PASSWORD PARENT_SCOPE)
endfunction()

# Runs the openssl `command` (a list, with @PASSWORD@ where the password's
# source goes) with the password of `password_file` as osslsigncode takes
# it; sets `out` to its output and `status_out` to its exit status. Where
# that fails but the password with a final CR added opens the file, the
# file was locked with the CR that openssl keeps from a line written on
# Windows, which osslsigncode, signing, drops: the configure stops, saying
# so. `what` names the file opened, `setting` its setting.
function(tquillpak_run_with_password out status_out command password_file setting what)
  tquillpak_password_source(password "${password_file}" FALSE)
  list(TRANSFORM command REPLACE "^@PASSWORD@$" "${password}")
  execute_process(COMMAND ${OPENSSL} ${command} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_QUIET)
  unset(ENV{TQUILLPAK_SIGN_PASSWORD})
  if(NOT status EQUAL 0 AND password_file)
    tquillpak_password_source(password "${password_file}" TRUE)
    execute_process(COMMAND ${OPENSSL} ${command} RESULT_VARIABLE with_cr OUTPUT_QUIET ERROR_QUIET)
    unset(ENV{TQUILLPAK_SIGN_PASSWORD})
    if(with_cr EQUAL 0)
      message(FATAL_ERROR "${setting}: ${what} opens only with the password in ${password_file} "
                          "followed by a CR, as `openssl ... -passout file:` reads a password "
                          "file with Windows line endings; osslsigncode drops that CR and could "
                          "not sign with it. Lock it again with the password alone, e.g. "
                          "`tr -d '\\r' <PASSWORD_FILE | openssl ... -passout stdin` (see "
                          "docs/shipping.md)")
    endif()
  endif()
  set(${out} "${output}" PARENT_SCOPE)
  set(${status_out} ${status} PARENT_SCOPE)
endfunction()

# Stops the configure unless the signing certificate in the DER file `der`
# is one the launcher can be pinned to and sign with: a code-signing
# certificate (as the publisher pin is checked), valid now, whose key is the
# private key whose public part is `public_key` (PEM). One that expires
# within the warning's time is named: what it signs then needs a time stamp
# to stay valid. `setting` and `source` name where it came from, `key_source`
# the key's setting and file.
set(tquillpak_expiry_warning_days 30)
function(tquillpak_check_signing_certificate setting source key_source der public_key)
  find_program(OPENSSL openssl REQUIRED)
  execute_process(COMMAND ${OPENSSL} x509 -inform DER -in ${der} -out ${der}.pem
                  OUTPUT_QUIET ERROR_QUIET)
  tquillpak_describe_certificate(description ${der})
  tquillpak_certificate_role(role ${der}.pem)
  if(NOT role STREQUAL tquillpak_code_signing_role)
    message(FATAL_ERROR "${setting}: the signing certificate in ${source} is ${role}, not a "
                        "certificate to sign the launcher and the archive with: ${description}")
  endif()
  # Its time as openssl judges a chain's: the certificate taken as its own
  # anchor, so that only its dates count.
  execute_process(COMMAND ${OPENSSL} verify -partial_chain -CAfile ${der}.pem ${der}.pem
                  RESULT_VARIABLE status OUTPUT_VARIABLE verdict ERROR_VARIABLE verdict)
  if(NOT status EQUAL 0)
    string(REGEX MATCH "error [0-9]+ at [0-9]+ depth lookup: ([^\n]*)" ignored "${verdict}")
    message(FATAL_ERROR "${setting}: the signing certificate in ${source} is not valid now "
                        "(openssl: ${CMAKE_MATCH_1}): ${description}")
  endif()
  execute_process(COMMAND ${OPENSSL} x509 -in ${der}.pem -noout -pubkey
                  OUTPUT_VARIABLE certificate_key ERROR_QUIET)
  if(NOT certificate_key STREQUAL public_key)
    message(FATAL_ERROR "${key_source} does not match the signing certificate in "
                        "${source}: ${description}")
  endif()
  math(EXPR seconds "${tquillpak_expiry_warning_days} * 24 * 60 * 60")
  execute_process(COMMAND ${OPENSSL} x509 -in ${der}.pem -noout -checkend ${seconds}
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(WARNING "${setting}: the signing certificate in ${source} expires within "
                    "${tquillpak_expiry_warning_days} days; what it signs without a time stamp "
                    "then stops verifying outside a pinned launcher: ${description}")
  endif()
  file(REMOVE ${der}.pem)
endfunction()

# Sets `out` to the signing certificate of the PKCS#12 file `file` (its
# password in `password_file`, if given), as DER in `der`, once checked.
function(tquillpak_pkcs12_certificate_der out setting file password_file der)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${setting}: no file ${file}")
  endif()
  find_program(OPENSSL openssl REQUIRED)
  # The signer's own certificate only (-clcerts), not its chain.
  tquillpak_run_with_password(certificate status
                              "pkcs12;-in;${file};-passin;@PASSWORD@;-nokeys;-clcerts"
                              "${password_file}" ${setting} ${file})
  if(status EQUAL 0)
    file(WRITE ${der}.certificate.pem "${certificate}")
    execute_process(COMMAND ${OPENSSL} x509 -in ${der}.certificate.pem -outform DER -out ${der}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    file(REMOVE ${der}.certificate.pem)
  endif()
  if(NOT status EQUAL 0)
    # openssl cannot tell a wrong password from a file of another kind.
    if(password_file)
      set(reason "with the password in ${password_file} (TQUILLPAK_SIGN_PASSWORD_FILE), tried "
                 "without a final CR and with one: a wrong password, or no PKCS#12 file")
    else()
      set(reason "without a password: set TQUILLPAK_SIGN_PASSWORD_FILE to a file that holds "
                 "its password, or it is no PKCS#12 file")
    endif()
    string(CONCAT reason ${reason})
    message(FATAL_ERROR "${setting}: cannot read the signing certificate from ${file} ${reason}")
  endif()
  # The key's public part, through a pipe: the private key is in no file.
  tquillpak_password_source(password "${password_file}" FALSE)
  execute_process(COMMAND ${OPENSSL} pkcs12 -in ${file} -passin ${password} -nocerts -nodes
                  COMMAND ${OPENSSL} pkey -pubout
                  OUTPUT_VARIABLE public_key ERROR_QUIET)
  unset(ENV{TQUILLPAK_SIGN_PASSWORD})
  tquillpak_check_signing_certificate(${setting} ${file} "${setting}: the key in ${file}" ${der}
                                      "${public_key}")
  set(${out} ${der} PARENT_SCOPE)
endfunction()

# Sets `out` to the signing certificate in the PEM file `file` (with its
# chain) as DER in `der`, checked against the PEM key `key` (its password in
# `password_file`, if given).
function(tquillpak_pem_signing_certificate_der out file key password_file der)
  tquillpak_certificate_der(certificate TQUILLPAK_SIGN_CERTIFICATE ${file} ${der})
  if(NOT EXISTS ${key} OR IS_DIRECTORY ${key})
    message(FATAL_ERROR "TQUILLPAK_SIGN_KEY: no file ${key}")
  endif()
  tquillpak_run_with_password(public_key status "pkey;-in;${key};-passin;@PASSWORD@;-pubout"
                              "${password_file}" TQUILLPAK_SIGN_KEY "the key ${key}")
  if(NOT status EQUAL 0)
    set(tried)
    if(password_file)
      set(tried ", tried without a final CR and with one")
    endif()
    message(FATAL_ERROR "TQUILLPAK_SIGN_KEY: cannot read the key ${key} (a wrong password in "
                        "TQUILLPAK_SIGN_PASSWORD_FILE${tried}, or no PEM key)")
  endif()
  tquillpak_check_signing_certificate(TQUILLPAK_SIGN_CERTIFICATE ${file}
                                      "TQUILLPAK_SIGN_KEY: the key ${key}" ${der} "${public_key}")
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
    message(STATUS "Launcher pins: none (signed, the launcher starts no archive; unsigned, it "
                   "starts any)")
  endif()
  configure_file(${trust_pins_template} ${output} @ONLY)
endfunction()

# Stops unless the archive `archive` meets the publisher pin of the DER file
# `publisher_der`, which came from `setting` (the file `source`): the
# launcher asks each pin in turn, so both must hold for one archive.
# `changed` says how the archive changed, where it did, for the message.
function(tquillpak_check_pins_agree archive publisher_der setting source changed)
  file(SHA256 ${publisher_der} publisher_hash)
  execute_process(COMMAND bash ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../tools/pins.sh
                          --publisher ${publisher_hash} ${archive}
                  RESULT_VARIABLE status OUTPUT_VARIABLE verdict ERROR_VARIABLE verdict)
  if(NOT status EQUAL 0 AND NOT status EQUAL 1)
    message(FATAL_ERROR "TQUILLPAK_ARCHIVE: cannot judge ${archive} against the publisher pin "
                        "of ${setting}: ${verdict}")
  elseif(status EQUAL 1)
    string(REGEX REPLACE "^[^:]*: would not be started: " "" verdict "${verdict}")
    string(STRIP "${verdict}" verdict)
    message(FATAL_ERROR "TQUILLPAK_ARCHIVE (${archive})${changed} contradicts the publisher pin "
                        "of ${setting} (${source}): a launcher pinned to both would never start "
                        "it, as ${verdict}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  set(publisher_der)
  if(PUBLISHER_DER)
    set(publisher_der ${PUBLISHER_DER})
  elseif(PUBLISHER_CERTIFICATE)
    tquillpak_certificate_der(publisher_der TQUILLPAK_PUBLISHER_CERTIFICATE
                              ${PUBLISHER_CERTIFICATE} ${OUTPUT}.der)
  endif()
  if(FOLLOW AND EXISTS ${OUTPUT})
    # At build time, the archive by its bytes, against the pin written
    # before: a copy that keeps an older time is a new archive all the same.
    if(NOT EXISTS ${ARCHIVE} OR IS_DIRECTORY ${ARCHIVE})
      message(FATAL_ERROR "TQUILLPAK_ARCHIVE: no file ${ARCHIVE}")
    endif()
    file(READ ${OUTPUT} pinned_header)
    string(REGEX MATCH "archive-sha256=([0-9a-f]*)" ignored "${pinned_header}")
    set(pinned_hash "${CMAKE_MATCH_1}")
    file(SHA256 ${ARCHIVE} archive_hash)
    if(NOT archive_hash STREQUAL pinned_hash)
      set(changed " changed since the launcher was pinned to it (SHA-256 ${pinned_hash}, now "
                  "${archive_hash}) and")
      string(CONCAT changed ${changed})
      if(publisher_der)
        tquillpak_check_pins_agree(${ARCHIVE} ${publisher_der} "${PUBLISHER_SETTING}"
                                   "${PUBLISHER_SOURCE}" "${changed}")
      endif()
      message(STATUS "TQUILLPAK_ARCHIVE (${ARCHIVE}) changed since the launcher was pinned to "
                     "it: SHA-256 ${pinned_hash}, now ${archive_hash}. Pinning the launcher to it "
                     "anew, and putting it beside the launcher")
    endif()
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
elseif(TQUILLPAK_SIGN_CERTIFICATE AND TQUILLPAK_SIGN_KEY)
  tquillpak_pem_signing_certificate_der(signing_der ${TQUILLPAK_SIGN_CERTIFICATE}
                                        ${TQUILLPAK_SIGN_KEY} "${TQUILLPAK_SIGN_PASSWORD_FILE}"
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
  set(publisher_setting TQUILLPAK_PUBLISHER_CERTIFICATE)
else()
  set(publisher_der ${signing_der})
  if(TQUILLPAK_SIGN_PKCS12)
    set(publisher_setting TQUILLPAK_SIGN_PKCS12)
  else()
    set(publisher_setting TQUILLPAK_SIGN_CERTIFICATE)
  endif()
endif()
# The pins follow their files: a certificate changed after the configure
# runs it again, so that no launcher is built pinned to what the file no
# longer is. The archive is followed by its bytes on every build (below).
foreach(setting IN ITEMS TQUILLPAK_PUBLISHER_CERTIFICATE TQUILLPAK_SIGN_PKCS12
                         TQUILLPAK_SIGN_CERTIFICATE)
  if(${setting} AND EXISTS ${${setting}})
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${${setting}})
  endif()
endforeach()
# Both pins must hold for one archive: the launcher asks each in turn.
if(TQUILLPAK_ARCHIVE AND publisher_der AND EXISTS ${TQUILLPAK_ARCHIVE})
  tquillpak_check_pins_agree(${TQUILLPAK_ARCHIVE} ${publisher_der} ${publisher_setting}
                             "${${publisher_setting}}" "")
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
  set(tquillpak_pins_header ${pins_dir}/TrustPins.h)
  tquillpak_write_trust_pins(${tquillpak_pins_header} "${publisher_der}" "${TQUILLPAK_ARCHIVE}")
  target_include_directories(trust_pins INTERFACE ${pins_dir})
  if(TQUILLPAK_ARCHIVE)
    # On every build, the archive's bytes against its pin: where they differ,
    # the header is written anew (and only then), so that the launcher is
    # compiled and linked again pinned to the archive as it is now, and
    # payload/ puts that archive beside it. An archive that the publisher pin
    # would refuse stops the build, naming both hashes.
    set(publisher_source)
    if(publisher_der)
      set(publisher_source -DPUBLISHER_DER=${publisher_der}
                           -DPUBLISHER_SETTING=${publisher_setting}
                           -DPUBLISHER_SOURCE=${${publisher_setting}})
    endif()
    add_custom_target(
      archive_pin_check ALL
      COMMAND ${CMAKE_COMMAND} -DFOLLOW=ON -DARCHIVE=${TQUILLPAK_ARCHIVE} ${publisher_source}
              -DOUTPUT=${tquillpak_pins_header} -P ${CMAKE_CURRENT_LIST_FILE}
      BYPRODUCTS ${tquillpak_pins_header}
      COMMENT "Comparing TQUILLPAK_ARCHIVE with the launcher's archive pin"
      VERBATIM)
    add_dependencies(trust_pins archive_pin_check)
  endif()
endif()
