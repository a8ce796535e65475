#!/usr/bin/env bash
# The publisher pin taken from a certificate file that holds a chain: in any
# order, the code-signing certificate is pinned, never its authority; a file
# without exactly one such certificate stops the pins, naming what it holds.
# Runs cmake/TrustPins.cmake as a script, the code that the configure runs on
# TQUILLPAK_PUBLISHER_CERTIFICATE, and then one configure of the project with
# a chain that holds no code-signing certificate.
# Usage: check_certificate_chains.sh SOURCE_DIR SETTINGS
#   SETTINGS: a CMake initial-cache file with the tree's toolchain and settings
set -euo pipefail
source_dir=$1 settings=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/test_authority.sh"
source "$here/check_common.sh"

# An authority, two code-signing certificates it issued, one whose extended
# key usage is any and one without that extension (both of which allow code
# signing), one that has expired, and a web server's.
credentials() {
  make_test_authority "$work" &&
    issue_test_signer "$work" leaf "Chain test signer" &&
    issue_test_signer "$work" second "Chain test second signer" &&
    issue_test_signer "$work" any_usage "Chain test any-usage signer" "$test_authority_days" \
      any_usage &&
    issue_test_signer "$work" no_usage "Chain test signer without extended key usage" \
      "$test_authority_days" no_usage &&
    issue_test_signer "$work" expired "Chain test expired signer" -1 &&
    issue_test_signer "$work" server "Chain test web server" "$test_authority_days" server &&
    openssl crl2pkcs7 -nocrl -certfile "$work/authority.pem" -certfile "$work/leaf.pem" \
      -outform DER -out "$work/bundle.p7b" &&
    openssl x509 -in "$work/leaf.pem" -outform DER -out "$work/leaf.der"
}
if ! credentials >"$work/openssl.log" 2>&1; then
  cat "$work/openssl.log"
  echo "FAIL: cannot make the test certificates"
  exit 1
fi

# name | files concatenated into the input | what must be pinned, or the
# error's text (an extended regular expression) | the warning's text, where
# a pin must come with one (where none is given, none may come)
cases=(
  "leaf_only|leaf.pem|pin leaf"
  "leaf_then_root|leaf.pem authority.pem|pin leaf"
  "root_then_leaf|authority.pem leaf.pem|pin leaf"
  "root_leaf_root|authority.pem leaf.pem authority.pem|pin leaf"
  "leaf_root_leaf|leaf.pem authority.pem leaf.pem|pin leaf"
  "any_usage_then_root|any_usage.pem authority.pem|pin any_usage"
  "no_usage_then_root|no_usage.pem authority.pem|pin no_usage"
  "expired_then_root|expired.pem authority.pem|pin expired|TQUILLPAK_PUBLISHER_CERTIFICATE: the certificate pinned, CN=Chain test expired signer, expired on .*: no new archive can be signed with it"
  "leaf_and_web_server|server.pem leaf.pem authority.pem|pin leaf"
  "der_leaf|leaf.der|pin leaf"
  "pkcs7_root_then_leaf|bundle.p7b|pin leaf"
  "two_leaves|leaf.pem second.pem|error holds 2\..*CN=Chain test signer.*a code-signing certificate.*CN=Chain test second signer.*a code-signing certificate"
  "root_only|authority.pem|error holds 0\..*CN=TQuillpak test authority.*a certificate authority"
  "web_server_only|server.pem authority.pem|error holds 0\..*CN=Chain test web server.*not for code signing"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name files expected warning <<<"$case"
  input=$work/$name.input
  read -ra parts <<<"$files"
  (cd "$work" && cat "${parts[@]}") >"$input"
  status=0
  cmake -DPUBLISHER_CERTIFICATE="$input" -DOUTPUT="$work/$name.h" \
    -P "$source_dir/cmake/TrustPins.cmake" >"$work/$name.log" 2>&1 || status=$?
  one_line=$(tr -s ' \n' ' ' <"$work/$name.log")
  case $expected in
  pin\ *)
    certificate=$work/${expected#pin }.pem
    pin=$(openssl x509 -in "$certificate" -outform DER | sha256sum | cut -d ' ' -f 1)
    bytes=$(sed -E 's/(..)/0x\1, /g; s/, $//' <<<"$pin")
    subject=$(openssl x509 -in "$certificate" -noout -subject -nameopt RFC2253 | sed 's/^subject=//')
    if ((status != 0)); then
      fail "$name: no pin: $one_line"
    elif ! grep -qF "kPublisherPin[32] = {$bytes}" "$work/$name.h"; then
      fail "$name: the header does not pin $pin ($subject): $(grep kPublisherPin "$work/$name.h")"
    elif ! grep -qE "Publisher pin: subject \"$subject\", issuer \"CN=TQuillpak test authority\", valid .+ to .+, SHA-256 $pin" <<<"$one_line"; then
      fail "$name: the output does not name the pinned certificate: $one_line"
    elif [[ -n $warning ]] && ! grep -qE "CMake Warning.*$warning" <<<"$one_line"; then
      fail "$name: no warning \"$warning\": $one_line"
    elif [[ -z $warning ]] && grep -q "CMake Warning" <<<"$one_line"; then
      fail "$name: a warning where none belongs: $one_line"
    fi
    ;;
  error\ *)
    if ((status == 0)); then
      fail "$name: pinned, where it should have failed: $one_line"
    elif ! grep -qE -- "${expected#error }" <<<"$one_line"; then
      fail "$name: failed without saying \"${expected#error }\": $one_line"
    fi
    ;;
  esac
done

"$here/check_configure_fails.sh" "$source_dir" "$settings" \
  "TQUILLPAK_PUBLISHER_CERTIFICATE: .* must hold exactly one code-signing certificate" \
  -DTQUILLPAK_PUBLISHER_CERTIFICATE="$work/root_only.input" >"$work/configure.log" 2>&1 ||
  fail "the configure took a file without a code-signing certificate: $(tail -n 3 "$work/configure.log")"

finish "${#cases[@]} certificate files, each pinned to its code-signing certificate (an expired one" \
  "with a warning) or refused;" \
  "the configure refuses one without a code-signing certificate"
