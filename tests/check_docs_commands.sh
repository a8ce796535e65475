#!/usr/bin/env bash
# The vendor's commands of the README and docs/shipping.md, as typed, in a
# copy of the checkout whose path has a space, with a home of its own:
# - the certificate of one's own, made by the docs' openssl commands, with
#   the password file as they write it and as an editor on Windows writes
#   it (CR LF), feeds the docs' signing configure, which passes;
# - a PKCS#12 file locked with the CR that `openssl -passout file:` keeps
#   stops the configure, saying so;
# - the README's example configures a tree of its own and leaves the demo's
#   tree alone, and tools/demo.sh stops, naming it, on a vendor's setting
#   cached in the demo's tree;
# - every time-stamp URL that the docs show is one the configure refuses,
#   with its advice.
# Usage: check_docs_commands.sh SOURCE_DIR PRESET SETUP_PROGRAM PLATFORM_FOLDER
#   PRESET: the configure preset that the docs' commands name
#   SETUP_PROGRAM: any Windows program, standing in for the vendor's
#   PLATFORM_FOLDER: what the preset's tree found of its compilers
set -euo pipefail
source_dir=$1 preset=$2 setup_program=$3 platform_folder=$4
here=$(cd "$(dirname "$0")" && pwd)
source "$here/check_common.sh"

checkout="$work/check out"
export HOME=$work/home
mkdir -p "$checkout" "$HOME/product"
cp "$setup_program" "$HOME/YourSetup.exe"
cp "$setup_program" "$HOME/product/YourSetup.exe"
# The checkout as it is, without its build trees.
tar -C "$source_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$checkout" -xf -

# The commands of the first code block indented by INDENT spaces after the
# first line of FILE that holds MARKER, the indent taken off and each command
# continued on further lines made one.
code_after() {
  local file=$1 marker=$2 indent=$3
  awk -v marker="$marker" -v indent="$indent" '
    BEGIN { pad = sprintf("%" indent "s", "") }
    !found { if (index($0, marker)) found = 1; next }
    started && substr($0, 1, indent) != pad { exit }
    substr($0, 1, indent) == pad && substr($0, indent + 1, 1) != " " { started = 1 }
    started { print substr($0, indent + 1) }
  ' "$file" | sed -e ':a' -e '/\\$/{N; s/\\\n */ /; ba' -e '}'
}
# Runs the commands on standard input in the checkout; their output in LOG.
run_commands() {
  (cd "$checkout" && bash -euo pipefail) >"$1" 2>&1
}

certificate_commands=$(code_after "$checkout/docs/shipping.md" "To try the path without one" 7)
signing_configure=$(code_after "$checkout/docs/shipping.md" "**Build and sign.**" 7 | sed -n 1p)
readme_example=$(code_after "$checkout/README.md" "**Your own setup program.**" 4)
[[ $certificate_commands == *"openssl pkcs12 -export"* ]] ||
  fail "no openssl commands under \"To try the path without one\" in docs/shipping.md"
[[ $signing_configure == "cmake --preset $preset "*TQUILLPAK_SIGN_PASSWORD_FILE* ]] ||
  fail "no signing configure under \"Build and sign\" in docs/shipping.md: $signing_configure"
[[ $readme_example == *TQUILLPAK_SETUP_PROGRAM* ]] ||
  fail "no example under \"Your own setup program\" in README.md"
((failures == 0)) || exit 1

# The tree that the commands configure starts with what the preset's tree
# found of the compilers, as own_tree.sh gives a test's tree, so that the
# commands run as typed without finding them again.
vendor_tree=$checkout/$(sed -nE 's/.* -B ([^ ]+) .*/\1/p' <<<"$signing_configure")
mkdir -p "$vendor_tree/CMakeFiles/$(basename "$platform_folder")"
cp "$platform_folder"/*.cmake "$vendor_tree/CMakeFiles/$(basename "$platform_folder")/"
echo "CMAKE_PLATFORM_INFO_INITIALIZED:INTERNAL=1" >"$vendor_tree/CMakeCache.txt"

# The password file as the docs write it (LF), then as an editor on Windows
# writes it (CR LF), made before the certificate: the docs' commands read it.
for endings in lf crlf; do
  rm -rf "$HOME/signing"
  if [[ $endings == crlf ]]; then
    commands=$(sed 's/openssl rand -hex 24 > ~\/signing\/password$/&; sed -i "s\/$\/\\r\/" ~\/signing\/password/' <<<"$certificate_commands")
  else
    commands=$certificate_commands
  fi
  if ! run_commands "$work/certificate-$endings.log" <<<"$commands"; then
    fail "the docs' certificate commands failed ($endings): $(tail -n 3 "$work/certificate-$endings.log")"
    continue
  fi
  if [[ $endings == crlf ]] && [[ $(tail -c 2 "$HOME/signing/password" | od -An -tx1 | tr -d ' ') != 0d0a ]]; then
    fail "the password file was not written with a CR LF ending"
  fi
  run_commands "$work/configure-$endings.log" <<<"$signing_configure" ||
    fail "the docs' signing configure failed with the docs' certificate ($endings):" \
      "$(grep -A 3 'CMake Error' "$work/configure-$endings.log" | tr -s ' \n' ' ')"
done

# The README's example: a tree of its own; the demo's stays unmade.
run_commands "$work/readme.log" <<<"$(head -n 1 <<<"$readme_example")" ||
  fail "the README's example failed: $(grep -A 3 'CMake Error' "$work/readme.log" | tr -s ' \n' ' ')"
[[ ! -e $checkout/build/$preset ]] ||
  fail "the README's example configured the demo's tree build/$preset"
# A vendor's setting cached in the demo's tree, as the README's example
# used to leave it: the demo names it before it builds anything.
mkdir -p "$checkout/build/$preset"
echo "TQUILLPAK_SETUP_PROGRAM:FILEPATH=$HOME/YourSetup.exe" >"$checkout/build/$preset/CMakeCache.txt"
if "$checkout/tools/demo.sh" >"$work/demo.log" 2>&1; then
  fail "tools/demo.sh ran with a vendor's setup program cached in build/$preset"
elif ! grep -qF "demo: build/$preset holds TQUILLPAK_SETUP_PROGRAM=$HOME/YourSetup.exe" \
  "$work/demo.log"; then
  fail "tools/demo.sh did not name the cached setting: $(tail -n 3 "$work/demo.log")"
fi
[[ ! -e $checkout/build/demo-prefix ]] || fail "tools/demo.sh made its prefix before it stopped"

# A PKCS#12 file that openssl locked with the password file's CR: the
# configure names that CR, where osslsigncode would fail without a word.
# Last: the failed configure leaves the tree's cache naming this file.
printf 'a password\r\n' >"$HOME/signing/password"
openssl req -x509 -newkey rsa:2048 -noenc -days 30 -subj "/CN=CR test" \
  -addext extendedKeyUsage=codeSigning -keyout "$work/cr.key" -out "$work/cr.pem" \
  >"$work/cr-openssl.log" 2>&1 &&
  openssl pkcs12 -export -inkey "$work/cr.key" -in "$work/cr.pem" \
    -passout "file:$HOME/signing/password" -out "$HOME/signing/vendor.p12" \
    >>"$work/cr-openssl.log" 2>&1 ||
  fail "cannot make a PKCS#12 file locked with a final CR: $(tail -n 3 "$work/cr-openssl.log")"
if run_commands "$work/configure-cr.log" <<<"$signing_configure"; then
  fail "the configure took a PKCS#12 file whose password holds the password file's CR"
elif ! tr -s ' \n' ' ' <"$work/configure-cr.log" |
  grep -qE 'TQUILLPAK_SIGN_PKCS12: .*vendor\.p12 opens only with the password in .*password followed by a CR'; then
  fail "the configure failed on a password with a final CR without saying so:" \
    "$(grep -A 4 'CMake Error' "$work/configure-cr.log" | tr -s ' \n' ' ')"
fi

# The time-stamp URLs of the docs' commands and settings.
mapfile -t urls < <(cd "$source_dir" && grep -ohE \
  '(TQUILLPAK_SIGN_TIMESTAMP_URL=|-ts )[a-z]+://[^ `)]*' README.md docs/*.md |
  sed -E 's/^(TQUILLPAK_SIGN_TIMESTAMP_URL=|-ts )//' | sort -u)
((${#urls[@]} > 0)) || fail "no time-stamp URL found in the docs"
for url in "${urls[@]}"; do
  if cmake -DTIMESTAMP_URL="$url" -P "$source_dir/cmake/CodeSigning.cmake" >"$work/url.log" 2>&1; then
    fail "the configure takes the docs' placeholder $url"
  elif ! tr -s ' \n' ' ' <"$work/url.log" | grep -qF -- "-UTQUILLPAK_SIGN_TIMESTAMP_URL"; then
    fail "the configure refuses $url without its advice: $(tr -s ' \n' ' ' <"$work/url.log")"
  fi
done

finish "the docs' certificate commands (LF and CR LF password files) feed their signing" \
  "configure; a password locked with a CR is named; the README's example leaves the demo's" \
  "tree alone and the demo names a setting cached there; every time-stamp URL of the docs" \
  "(${#urls[@]} distinct) is refused with the advice"
