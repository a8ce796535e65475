#!/usr/bin/env bash
# The launcher end to end, as a user would meet it: installs and sets up what
# the machine lacks, builds the 32-bit release, and runs that very file under
# Wine (through user-mode emulation) with the NSIS-built payload beside it
# twice, in a prefix of its own (build/demo-prefix, made afresh for each
# run) on a virtual display:
#   1. with the product recorded as installed at the required version, and
#      prints what happened, step by step, from what the programs left behind;
#   2. with the product missing, and saves a picture of the box the user gets.
# Usage: tools/demo.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/lib.sh
source tools/pair-lib.sh

readonly box_caption=Information
readonly box_wait_seconds=60
readonly close_wait_seconds=10
readonly out="$root/build/demo"
readonly release_preset=windows-x86
readonly launcher="$root/build/$release_preset/TQuillpak.exe"
# The payload (the demo's, built with its log) and the setup program it
# carries append to this log. The launcher passes on nothing of its own
# environment but who the user is, so the variable is set in the machine's
# environment of the demo's prefix, which the children get.
readonly machine_environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
readonly log_windows='C:\tquillpak-demo.log'

# The log's texts, as support/demo_log.h defines them for the programs that
# write it.
log_text() {
  local text
  text=$(sed -n "s/.*[[:space:]]$1\[\] = \"\(.*\)\";\$/\1/p" "$root/support/demo_log.h")
  [[ -n $text ]] || { echo "demo: no $1 in support/demo_log.h" >&2; exit 1; }
  printf '%s' "$text"
}
log_variable=$(log_text kVariable)
log_archive_ran_from=$(log_text kArchiveRanFrom)
log_archive_temp=$(log_text kArchiveTemp)
log_switches=$(log_text kArchiveSwitches)
log_password=$(log_text kArchivePassword)
log_wrote=$(log_text kArchiveWrote)
log_exit_code=$(log_text kArchiveExitCode)
log_ran_from=$(log_text kSetupRanFrom)
log_tail=$(log_text kSetupTail)
log_tail_end=$(log_text kSetupTailEnd)
readonly log_variable log_archive_ran_from log_archive_temp log_switches log_password log_wrote \
  log_exit_code log_ran_from log_tail log_tail_end

fail() {
  echo "demo: $*" >&2
  exit 1
}

ensure_machine || fail "the 32-bit release cannot run on this machine"
# A vendor's setting left in the demo's tree by an earlier configure would
# build another pair than the demo's: an archive around another setup
# program, or one made elsewhere, or a launcher that refuses the demo's
# unsigned archive. The configure keeps it, so it is named here.
readonly release_cache="$root/build/$release_preset/CMakeCache.txt"
for setting in TQUILLPAK_SETUP_PROGRAM TQUILLPAK_ARCHIVE TQUILLPAK_PUBLISHER_CERTIFICATE; do
  value=$(sed -n "s/^$setting:[A-Z]*=//p" "$release_cache" 2>/dev/null || true)
  [[ -z $value ]] ||
    fail "build/$release_preset holds $setting=$value from an earlier configure, so it would" \
      "not build the demo's own pair: remove it (cmake --preset $release_preset -U$setting)," \
      "and give your own settings a tree of their own (-B build/vendor)"
done
mkdir -p "$out"
echo "building $release_preset (log: build/demo/build-$release_preset.log)"
# Only what the demo runs: the launcher and the payload beside it.
build_preset "$release_preset" "$out/build-$release_preset.log" TQuillpak payload ||
  fail "the $release_preset build failed"

trap stop_wine_session EXIT
start_pair_session "$root/build/demo-prefix"

readonly windows_dir="$WINEPREFIX/drive_c/windows"
readonly setup_file="$windows_dir/VarnSetup.exe"
readonly log_file="$WINEPREFIX/drive_c/tquillpak-demo.log"
"$wine64" reg add "$machine_environment_key" /v "$log_variable" /t REG_SZ /d "$log_windows" /f \
  >/dev/null
rm -f "$log_file" "$setup_file"

echo
echo "The program that runs: the 32-bit release, the file a user gets"
echo "  $launcher"
echo "  $(file -b "$launcher")"
echo "  under $("$wine64" --version), its 32-bit loader through qemu-i386 user-mode emulation"
echo "  its payload beside it: $(file -b "$(dirname "$launcher")/varnholt.exe")"

echo
echo "Run 1: Varnholt Anti-Virus Personal $required_version recorded as installed"
record_product "$required_version" || fail "the product could not be recorded as installed"
[[ -e $setup_file ]] && fail "VarnSetup.exe is in the Windows folder before the run"
step "before the run" "no VarnSetup.exe in C:\\windows"

# Wine's registry trace shows which keys the launcher itself opened.
trace="$out/run1-registry-trace.txt"
status=0
forget_launcher_home
WINEDEBUG=trace+reg "$wine64" "$launcher" 2>"$trace" || status=$?
# The thread that opened the product's key is the launcher's. The key may be
# opened in one call or part by part; Wine's redirection of a 32-bit program
# to the 32-bit view does not show in the trace.
thread=$(grep -m 1 -E 'NtOpenKeyEx \([^,]+,L"[^"]*Varnholt Anti-Virus Personal' "$trace" |
  cut -d: -f1 || true)
opened=$(grep "^$thread:" "$trace" |
  grep -oE 'NtOpenKeyEx \([^,]+,L"[^"]*(Wow6432Node|VarnholtLab|Installedproducts|Varnholt Anti-Virus Personal)[^"]*"' |
  sed -e 's/.*L"\(.*\)"/\1/' -e 's/\\\\/\\/g' -e 's/\\$//' | awk '!seen[$0]++' |
  paste -sd '\\' - || true)
queried=$(grep "^$thread:" "$trace" | grep -cE 'RegQueryValueEx[AW] \([^,]+,L?"'"$version_value"'"' || true)
if [[ -n $opened ]] && ((queried > 0)); then
  step "prerequisite read" "launcher opened $opened and queried \"$version_value\""
else
  problem "prerequisite read" "not seen in Wine's registry trace ($trace)"
fi

[[ -s $log_file ]] || fail "nothing ran: the payload wrote no log ($log_windows)"
while IFS= read -r line; do
  line=${line%$'\r'}
  case $line in
    "$log_archive_ran_from"*) step "archive copy started" "${line#"$log_archive_ran_from"}" ;;
    "$log_archive_temp"*) step "archive's TEMP" "${line#"$log_archive_temp"}" ;;
    "$log_switches"*) step "archive started" "varnholt.exe ${line#"$log_switches"}" ;;
    "$log_password"*) step "archive" "password ${line#"$log_password"}" ;;
    "$log_wrote"*) step "archive wrote" "${line#"$log_wrote"}" ;;
    "$log_exit_code"*) step "archive ended" "exit code ${line#"$log_exit_code"}" ;;
    "$log_ran_from"*) step "setup program ran" "from ${line#"$log_ran_from"}" ;;
    "$log_tail$log_tail_end") step "setup parameters" "none" ;;
    "$log_tail"*) problem "setup parameters" "${line#"$log_tail"}" ;;
    *) step "log" "$line" ;;
  esac
done <"$log_file"
if [[ -e $setup_file ]]; then
  problem "setup program" "still there: $setup_file"
else
  step "setup program removed" "no VarnSetup.exe in C:\\windows after the run"
fi
if ((status == 0)); then step "launcher exit code" "$status"; else problem "launcher exit code" "$status"; fi

echo
echo "Run 2: Varnholt Anti-Virus Personal not installed"
record_product || fail "the product key is still there"
log_lines_before=$(wc -l <"$log_file")

forget_launcher_home
"$wine64" "$launcher" &
launcher_pid=$!
window=$(timeout "$box_wait_seconds" xdotool search --sync --onlyvisible --name "^$box_caption\$" |
  head -n 1) || true
[[ -n $window ]] || fail "no \"$box_caption\" box appeared within $box_wait_seconds s"
eval "$(xdotool getwindowgeometry --shell "$window")"
step "box appeared" "\"$box_caption\", ${WIDTH}x$HEIGHT at $X,$Y"
picture="$out/prerequisite-box.png"
photograph_window "$window" "$picture"
import -window root "$out/screen.png"
step "screenshot" "$picture (whole display: $out/screen.png)"
answer_window "$window"
if ! wait_for_end "$launcher_pid" "$close_wait_seconds"; then
  kill "$launcher_pid"
  fail "the launcher did not end after its box was closed"
fi
status=0
wait "$launcher_pid" || status=$?
step "box closed" "with Return"
log_lines_after=$(wc -l <"$log_file")
if ((log_lines_after == log_lines_before)); then
  step "archive" "not started (the log gained no line)"
else
  problem "archive" "started: $(tail -n +$((log_lines_before + 1)) "$log_file" | tr -d '\r' | paste -sd ';' -)"
fi
step "launcher exit code" "$status"

((problems == 0)) || fail "$problems step(s) did not go as they should"
