#!/usr/bin/env bash
# tools/pins.sh on the launchers pinned at build time (tests/pinned) and this
# tree's unpinned one, against their archives: what it prints and how it
# ends, row by row.
# Usage: check_pins.sh PINS_SH PINNED_DIR UNPINNED_LAUNCHER UNSIGNED_ARCHIVE SIGN_SCRIPT
set -euo pipefail
pins=$1 pinned=$2 unpinned=$3 unsigned_archive=$4 sign_script=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unpinned launcher signed: it starts nothing. The archive signed in the
# ways that the verifier refuses, or refuses where the launcher under its
# pin does not (see sign_test_files.sh).
bash "$sign_script" "$pinned/keys" publisher "$unpinned" "$work/signed-unpinned.exe" \
  leaf-only "$unsigned_archive" "$work/archive-leaf-only.exe" \
  expired "$unsigned_archive" "$work/archive-by-expired.exe" \
  server "$unsigned_archive" "$work/archive-by-web-server.exe" \
  forged "$unsigned_archive" "$work/archive-forged.exe" >/dev/null

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Runs pins.sh on `launcher` and `archive` (- for none); its exit status must
# be `status` and its output must match the extended regular expression
# `expected`.
row() {
  local launcher=$1 archive=$2 status=$3 expected=$4 output got=0
  local args=("$launcher")
  [[ $archive == - ]] || args+=("$archive")
  output=$(bash "$pins" "${args[@]}" 2>&1) || got=$?
  if ((got != status)); then
    fail "${args[*]}: exit status $got, expected $status; output:"$'\n'"$output"
  elif ! grep -Eq "$expected" <<<"$output"; then
    fail "${args[*]}: output does not match /$expected/:"$'\n'"$output"
  fi
}

both=$pinned/both/TQuillpak.exe
publisher=$pinned/publisher/TQuillpak.exe
archive_only=$pinned/archive/TQuillpak.exe
expired=$pinned/expired/TQuillpak.exe
archive=$pinned/archive.exe
# The pins as the test makes them from the pinned files, apart from the build.
publisher_hash=$(openssl x509 -inform DER -in "$pinned/publisher.der" -outform DER |
  sha256sum | cut -d ' ' -f 1)
archive_hash=$(sha256sum "$archive" | cut -d ' ' -f 1)
archive_size=$(stat -c %s "$archive")

row "$both" - 0 "signed: yes"
row "$both" - 0 "publisher certificate SHA-256: $publisher_hash"
row "$both" - 0 "archive SHA-256: $archive_hash"
row "$both" - 0 "archive size: $archive_size bytes"
row "$archive_only" - 0 "archive size: $archive_size bytes"
row "$publisher" - 0 "archive SHA-256: none"
row "$archive_only" - 0 "publisher certificate SHA-256: none"
row "$unpinned" - 0 "signed: no"
row "$unpinned" - 0 "publisher certificate SHA-256: none"
row "$unpinned" - 0 "archive SHA-256: none"

row "$both" "$archive" 0 "would be started$"
# What only running the pair shows is named with the verdict.
row "$both" "$archive" 0 "^  not checked here: the archive's password \(run the pair: tools/try.sh\)"
# Another size is named as such; the same size with other bytes by the hash.
row "$both" "$pinned/archive-older.exe" 1 \
  "not the archive that the launcher was built to start \(it holds [0-9]+ bytes, not $archive_size\)"
row "$both" "$pinned/archive-by-other.exe" 1 "not the archive that the launcher was built to start"
row "$both" "$pinned/archive-changed.exe" 1 \
  "not the archive that the launcher was built to start \(its SHA-256 is"
row "$publisher" "$archive" 0 "would be started$"
row "$publisher" "$pinned/archive-older.exe" 0 "would be started$"
row "$publisher" "$pinned/archive-by-other.exe" 1 "signed by another certificate"
row "$publisher" "$pinned/archive-changed.exe" 1 \
  "changed after signing \\(osslsigncode: \"Calculated message digest : [0-9A-F]+ +MISMATCH"
row "$publisher" "$work/archive-forged.exe" 1 \
  "signature is not sound: the signer's signature does not verify \\(openssl: \"signature failure"
row "$publisher" "$unsigned_archive" 1 "not signed"
# What the verifier refuses for the chain or the time, a pinned launcher
# starts: its signer's certificate alone in the signature, and a signer
# whose certificate has expired.
row "$publisher" "$work/archive-leaf-only.exe" 0 \
  "would be started \\(osslsigncode: \"unable to get local issuer certificate\""
row "$expired" "$work/archive-by-expired.exe" 0 \
  "would be started \\(osslsigncode: \"certificate has expired\""
row "$publisher" "$work/archive-by-expired.exe" 1 "signed by another certificate"
row "$publisher" "$work/archive-by-web-server.exe" 1 \
  "not meant for code signing \\(osslsigncode: \"Unsupported Signer's certificate purpose"
row "$archive_only" "$archive" 0 "would be started$"
row "$archive_only" "$pinned/archive-older.exe" 1 "not the archive"
row "$unpinned" "$pinned/archive-by-other.exe" 0 "would be started"
row "$work/signed-unpinned.exe" - 0 "signed: yes"
row "$work/signed-unpinned.exe" "$archive" 1 "signed but carries no pin"

# What is no launcher, and what is no file.
row "$unsigned_archive" - 2 "carries no pins"
# A string table that names another archive pin than the code holds: its
# first digit changed, in the table's UTF-16 text.
changed_table=$work/changed-table.exe
cp "$both" "$changed_table"
utf16=$(sed -E 's/(.)/\1\\x00/g' <<<"${archive_hash:0:16}")
offset=$(LC_ALL=C grep -obaP -m 1 "$utf16" "$changed_table" | head -n 1 | cut -d: -f1)
other_digit=0
[[ ${archive_hash:0:1} != 0 ]] || other_digit=1
printf %s "$other_digit" | dd of="$changed_table" bs=1 seek="$offset" conv=notrunc status=none
row "$changed_table" - 2 "names the pin $other_digit${archive_hash:1}, which its code does not hold"
row "$both" "$work/missing.exe" 2 "no file"

((failures == 0)) || {
  echo "$failures row(s) failed"
  exit 1
}
echo "all rows passed"
