#!/usr/bin/env bash
# A vendor's launcher tree as docs/shipping.md makes it on the signing
# service's path, from a copy of the checkout, a signing folder and an
# archive whose paths have spaces: the build signs the launcher with a
# password file written with Windows line endings and pins the archive
# given; the time-stamp setting is removed as the docs say; and when the
# archive is replaced, the next build pins the new one, which tools/pins.sh
# then finds that the launcher starts: replaced with a newer time, and with
# an older one kept by `cp -p`, as an unzip, a download or a rollback
# keeps it. An archive replaced by one that the publisher pin refuses stops
# the build, naming both hashes.
# Usage: check_vendor_tree.sh SOURCE_DIR PRESET ARCHIVE
#   PRESET: the configure preset of the tree that runs this test
#   ARCHIVE: an unsigned archive, which this test signs
set -euo pipefail
source_dir=$1 preset=$2 unsigned_archive=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check_common.sh"
source "$here/test_authority.sh"

checkout="$work/check out"
signing="$work/signing folder"
shipped="$work/from the service"
tree="$checkout/build/vendor tree"
mkdir -p "$checkout" "$signing" "$shipped"
# The checkout as it is, without its build trees.
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$checkout" -xf -

# A signing certificate whose password file ends its line as Windows does,
# and archives it signed: the one pinned first, and the one that replaces it.
if ! {
  make_test_pkcs12 "$signing" "TQuillpak vendor tree signer" &&
    sed -i 's/$/\r/' "$signing/password" &&
    osslsigncode sign -pkcs12 "$signing/signer.p12" -readpass "$signing/password" -h sha256 \
      -in "$unsigned_archive" -out "$shipped/varnholt signed.exe" &&
    { cat "$unsigned_archive" && echo "the next release"; } >"$work/next.exe" &&
    osslsigncode sign -pkcs12 "$signing/signer.p12" -readpass "$signing/password" -h sha256 \
      -in "$work/next.exe" -out "$work/next signed.exe" &&
    { cat "$unsigned_archive" && echo "a rollback"; } >"$work/rollback.exe" &&
    osslsigncode sign -pkcs12 "$signing/signer.p12" -readpass "$signing/password" -h sha256 \
      -in "$work/rollback.exe" -out "$work/rollback signed.exe" &&
    touch -d '2001-01-01' "$work/rollback signed.exe"
} >"$work/openssl.log" 2>&1; then
  cat "$work/openssl.log"
  echo "FAIL: cannot make the test certificate and archives"
  exit 1
fi
archive="$shipped/varnholt signed.exe"

# A server of no example's name, which nothing here asks: the setting is
# removed before anything is signed.
timestamp_url=http://127.0.0.1:9/
configure() {
  (cd "$checkout" && cmake --preset "$preset" -B "$tree" "$@") >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log"
    echo "FAIL: the configure failed from a path with spaces"
    exit 1
  }
}
configure -DTQUILLPAK_SIGN_PKCS12="$signing/signer.p12" \
  -DTQUILLPAK_SIGN_PASSWORD_FILE="$signing/password" -DTQUILLPAK_ARCHIVE="$archive" \
  -DTQUILLPAK_SIGN_TIMESTAMP_URL="$timestamp_url"
grep -qF "Code signing: time stamps from $timestamp_url" "$work/configure.log" ||
  fail "the configure does not name the time-stamp server: $(grep 'Code signing' "$work/configure.log")"
# The test certificate is valid for fewer days than the warning's.
grep -qF "expires within" "$work/configure.log" ||
  fail "the configure does not warn of a signing certificate that expires soon"
configure -UTQUILLPAK_SIGN_TIMESTAMP_URL
grep -qF "Code signing: no time stamp" "$work/configure.log" ||
  fail "the time-stamp setting was not removed: $(grep 'Code signing' "$work/configure.log")"

build() {
  cmake --build "$tree" --target TQuillpak payload -j 2 >"$work/build.log" 2>&1 || {
    cat "$work/build.log"
    echo "FAIL: the build failed from a path with spaces"
    exit 1
  }
}
# Whether the launcher built is pinned to `1` and starts it, with it beside.
pinned_to() {
  local expected=$1 verdict
  cmp -s "$expected" "$tree/varnholt.exe" ||
    fail "the archive beside the launcher is not $(basename "$expected")"
  verdict=$(bash "$checkout/tools/pins.sh" "$tree/TQuillpak.exe" "$tree/varnholt.exe" 2>&1) ||
    fail "the launcher would not start $(basename "$expected"): $verdict"
  grep -qF "archive SHA-256: $(sha256sum "$expected" | cut -d ' ' -f 1)" <<<"$verdict" ||
    fail "the launcher is not pinned to $(basename "$expected"): $verdict"
}
build
osslsigncode verify -CAfile "$signing/authority.pem" -in "$tree/TQuillpak.exe" >/dev/null 2>&1 ||
  fail "the launcher is not signed"
pinned_to "$archive"

# A new archive back from the service, under the same name: the next build
# pins it.
cp "$work/next signed.exe" "$archive"
build
pinned_to "$archive"

# An older archive put back with its own, older time: its bytes decide.
cp -p "$work/rollback signed.exe" "$archive"
build
pinned_to "$archive"

# An unsigned archive in its place, with an older time too: the publisher
# pin would refuse it, so the build stops and names both hashes; the
# launcher and the archive beside it stay as they were.
rollback_hash=$(sha256sum "$archive" | cut -d ' ' -f 1)
cp "$unsigned_archive" "$archive"
touch -d '2001-01-01' "$archive"
unsigned_hash=$(sha256sum "$archive" | cut -d ' ' -f 1)
if cmake --build "$tree" --target TQuillpak payload -j 2 >"$work/build.log" 2>&1; then
  fail "the build took an unsigned archive that the publisher pin refuses"
elif ! tr -s ' \n' ' ' <"$work/build.log" |
  grep -qE "TQUILLPAK_ARCHIVE \(.*\) changed since the launcher was pinned to it \(SHA-256 $rollback_hash, now $unsigned_hash\) and contradicts the publisher pin"; then
  fail "the build stopped on an unsigned archive without naming both hashes:" \
    "$(grep -B 2 -A 6 'Error' "$work/build.log" | tr -s ' \n' ' ')"
fi
cmp -s "$work/rollback signed.exe" "$tree/varnholt.exe" ||
  fail "the archive beside the launcher changed although the build stopped"

finish "a tree in a path with spaces, signed with a password file of CR LF lines," \
  "its time-stamp setting removed, pinned to its archive and again to each archive that" \
  "replaced it, with a newer time and an older one; an archive the publisher pin refuses" \
  "stops the build, naming both hashes"
