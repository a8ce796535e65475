# What a launcher trusts, fixed at build time: the SHA-256 of its publisher's
# signing certificate (DER) and of the one archive it ships with, compiled in
# as the header TrustPins.h. Included by the project (configure time) and run
# as a script by the tests (build time, for launchers pinned to throw-away
# keys):
#   cmake -DPUBLISHER_CERTIFICATE=FILE -DARCHIVE=FILE -DOUTPUT=HEADER -P TrustPins.cmake
# Each input is checked here, and a bad one stops the build with its reason.

set(trust_pins_template ${CMAKE_CURRENT_LIST_DIR}/TrustPins.h.in)

# Sets `out` to the DER bytes' file of the certificate in `file` (PEM or DER,
# the first certificate when it holds several), written as `der`.
function(tquillpak_certificate_der out setting file der)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "${setting}: no file ${file}")
  endif()
  find_program(OPENSSL openssl REQUIRED)
  foreach(form PEM DER)
    execute_process(COMMAND ${OPENSSL} x509 -inform ${form} -in ${file} -outform DER -out ${der}
                    RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
    if(status EQUAL 0)
      set(${out} ${der} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${setting}: ${file} holds no certificate that openssl can read "
                      "(PEM or DER)")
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
    message(FATAL_ERROR "${setting}: cannot read the signing certificate from ${file}")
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
# and the archive `archive` (either may be empty: no such pin), and says
# which pins are in.
function(tquillpak_write_trust_pins output publisher_der archive)
  set(publisher_pinned false)
  set(publisher_pin_bytes 0)
  set(archive_pinned false)
  set(archive_pin_bytes 0)
  set(pins)
  if(publisher_der)
    tquillpak_pin_bytes(publisher_pin_bytes publisher_hex ${publisher_der})
    set(publisher_pinned true)
    list(APPEND pins "publisher certificate SHA-256 ${publisher_hex}")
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
    list(APPEND pins "archive SHA-256 ${archive_hex}")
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
    "Certificate (PEM or DER, the public part) of a launcher signed after the build; pins it")
set(TQUILLPAK_ARCHIVE "" CACHE FILEPATH
    "The archive the launcher ships with; the launcher then runs only a file of these bytes")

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
tquillpak_write_trust_pins(${pins_dir}/TrustPins.h "${publisher_der}" "${TQUILLPAK_ARCHIVE}")
add_library(trust_pins INTERFACE)
target_include_directories(trust_pins INTERFACE ${pins_dir})
