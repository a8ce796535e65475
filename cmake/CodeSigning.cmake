# Authenticode signing of what ships: the launcher and the payload archive are
# signed with osslsigncode right after they are made, when a certificate is
# configured. Unset, nothing is signed and the files stay as linked.
#
# The password reaches osslsigncode only as the name of a file that holds it,
# so it shows on no command line that the build prints, in no log and in no
# file of the build tree.

# Stops the configure when `url` cannot be a time-stamp server: a name kept
# for examples (RFC 2606), or no host name at all (`http://...`). Such a URL
# is a command copied from the docs, which the signing would fail on only at
# build time, with advice for osslsigncode's own options. Run as a script,
# the check alone: cmake -DTIMESTAMP_URL=URL -P CodeSigning.cmake
function(tquillpak_check_timestamp_url url)
  set(label "[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?")
  if(url MATCHES "^[a-zA-Z]+://([^/:]*\\.)?(example\\.(com|net|org)|example|invalid|test)([:/]|$)")
    set(what "is an example's name")
  elseif(NOT url MATCHES "^[a-zA-Z]+://${label}(\\.${label})*([:/]|$)")
    set(what "names no host")
  else()
    return()
  endif()
  message(FATAL_ERROR "TQUILLPAK_SIGN_TIMESTAMP_URL: ${url} ${what}, no time-stamp server. "
                      "Name your certificate authority's server, or remove the setting: "
                      "-UTQUILLPAK_SIGN_TIMESTAMP_URL")
endfunction()
if(CMAKE_SCRIPT_MODE_FILE)
  tquillpak_check_timestamp_url("${TIMESTAMP_URL}")
  return()
endif()

set(TQUILLPAK_SIGN_PKCS12 "" CACHE FILEPATH
    "PKCS#12 file with the code-signing certificate, its chain and its key; empty: no signing")
set(TQUILLPAK_SIGN_CERTIFICATE "" CACHE FILEPATH
    "PEM code-signing certificate with its chain, instead of a PKCS#12 file")
set(TQUILLPAK_SIGN_KEY "" CACHE FILEPATH "PEM private key of TQUILLPAK_SIGN_CERTIFICATE")
set(TQUILLPAK_SIGN_PASSWORD_FILE "" CACHE FILEPATH
    "File that holds the password of the PKCS#12 file or the key (its final line ending, LF or CR LF, dropped); empty: none")
set(TQUILLPAK_SIGN_TIMESTAMP_URL "" CACHE STRING
    "RFC 3161 time-stamp server that vouches for the signing time; empty: no time stamp")
set(TQUILLPAK_SIGN_URL "" CACHE STRING "The product's web address, shown with the signature")
set(TQUILLPAK_SIGN_DESCRIPTION "TQuillpak" CACHE STRING "The product's name in the signature")

set(sign_credentials)
if(TQUILLPAK_SIGN_PKCS12 AND (TQUILLPAK_SIGN_CERTIFICATE OR TQUILLPAK_SIGN_KEY))
  message(FATAL_ERROR "Set TQUILLPAK_SIGN_PKCS12 or TQUILLPAK_SIGN_CERTIFICATE and "
                      "TQUILLPAK_SIGN_KEY, not both")
elseif(TQUILLPAK_SIGN_PKCS12)
  set(sign_credentials -pkcs12 ${TQUILLPAK_SIGN_PKCS12})
elseif(TQUILLPAK_SIGN_CERTIFICATE AND TQUILLPAK_SIGN_KEY)
  set(sign_credentials -certs ${TQUILLPAK_SIGN_CERTIFICATE} -key ${TQUILLPAK_SIGN_KEY})
elseif(TQUILLPAK_SIGN_CERTIFICATE OR TQUILLPAK_SIGN_KEY)
  message(FATAL_ERROR "TQUILLPAK_SIGN_CERTIFICATE and TQUILLPAK_SIGN_KEY go together")
endif()

if(sign_credentials)
  find_program(OSSLSIGNCODE osslsigncode REQUIRED)
  foreach(setting IN ITEMS TQUILLPAK_SIGN_PKCS12 TQUILLPAK_SIGN_CERTIFICATE TQUILLPAK_SIGN_KEY
                          TQUILLPAK_SIGN_PASSWORD_FILE)
    if(${setting} AND NOT EXISTS ${${setting}})
      message(FATAL_ERROR "${setting}: no file ${${setting}}")
    endif()
  endforeach()
  set(sign_arguments ${sign_credentials} -h sha256 -n ${TQUILLPAK_SIGN_DESCRIPTION})
  if(TQUILLPAK_SIGN_PASSWORD_FILE)
    list(APPEND sign_arguments -readpass ${TQUILLPAK_SIGN_PASSWORD_FILE})
  endif()
  if(TQUILLPAK_SIGN_URL)
    list(APPEND sign_arguments -i ${TQUILLPAK_SIGN_URL})
  endif()
  if(TQUILLPAK_SIGN_TIMESTAMP_URL)
    tquillpak_check_timestamp_url("${TQUILLPAK_SIGN_TIMESTAMP_URL}")
    list(APPEND sign_arguments -ts ${TQUILLPAK_SIGN_TIMESTAMP_URL})
    message(STATUS "Code signing: time stamps from ${TQUILLPAK_SIGN_TIMESTAMP_URL}")
  else()
    message(STATUS "Code signing: no time stamp")
  endif()
endif()

# Sets `out` to the COMMAND lines that sign `file` in place, for
# add_custom_command. In a tree that pins a publisher but does not sign (its
# files go to a signing service), they say instead that the file was made
# anew and is unsigned, so that a relink after the service signed it does
# not go out unnoticed; empty otherwise.
function(tquillpak_sign_commands out file)
  set(commands)
  if(sign_arguments)
    set(commands COMMAND ${OSSLSIGNCODE} sign ${sign_arguments} -in ${file} -out ${file}.signed
                 COMMAND ${CMAKE_COMMAND} -E rename ${file}.signed ${file})
  elseif(TQUILLPAK_PUBLISHER_CERTIFICATE)
    set(commands COMMAND ${CMAKE_COMMAND} -E echo
                         "warning: ${file} was made anew and is unsigned: have it signed again before it ships (docs/shipping.md)")
  endif()
  set(${out} ${commands} PARENT_SCOPE)
endfunction()
