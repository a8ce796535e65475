#!/usr/bin/env bash
# Tries a launcher with an archive before they ship: runs the pair under
# Wine as tools/demo.sh runs the tree's own, and reports what happened. In a
# prefix of its own (build/try-prefix, made afresh for each run and left for
# a look afterwards) on a virtual display of its own, LAUNCHER is copied
# with ARCHIVE beside it as varnholt.exe into C:\tquillpak-try and started
# there: by Wine's 32-bit loader, through emulation, when it is a 32-bit
# program, by the 64-bit one otherwise. The product is recorded as
# installed at VERSION (default: the version the launcher requires), or not
# at all with --missing. It reports the programs started (the archive, the
# setup program), each window shown, its text as Wine's trace gives it and a
# picture of it (in build/try/; each is then answered with Return, as a user
# taking its default button), whether the setup program is gone from the
# Windows folder, what the run left there, and the launcher's exit code.
# Exits 0 only when the launcher did, start to end, what it does for the
# product's state: recorded at VERSION or later, the archive and the setup
# program ran and the setup program is gone; missing or older, the
# prerequisite box and nothing started; and the launcher ended with 0.
# Otherwise non-zero, the reason on its last line. Run by a test, which
# CTest handed a prefix of its pool, it runs in that prefix and leaves it as
# it found it.
# Usage: tools/try.sh LAUNCHER ARCHIVE [VERSION|--missing]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tools/lib.sh"
source "$root/tools/pair-lib.sh"

readonly usage="usage: tools/try.sh LAUNCHER ARCHIVE [VERSION|--missing]"
readonly prefix_relative=build/try-prefix
readonly out="$root/build/try"
readonly folder_windows='C:\tquillpak-try'
readonly folder_in_drive=tquillpak-try
readonly archive_name=varnholt.exe
readonly setup_name=VarnSetup.exe
readonly machine_environment_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
# What Wine traces: the programs each process starts, the text of each
# message box, and which process wrote the line.
readonly trace_channels=trace+process,trace+msgbox,+pid
# How long the whole run may take: the 32-bit launcher runs through
# emulation, and a setup program does what it does.
readonly run_limit_seconds=600
readonly poll_seconds=0.5
# A window still there this long after it was answered is answered again.
readonly answer_again_seconds=5

fail() {
  echo "try: $*" >&2
  exit 1
}
trap 'echo "try: stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
# Interrupted, it still ends what it started.
trap 'exit 130' INT TERM

(($# == 2 || $# == 3)) || fail "$usage"
[[ -f $1 ]] || fail "no launcher $1"
[[ -f $2 ]] || fail "no archive $2"
launcher=$(realpath -- "$1")
archive=$(realpath -- "$2")
version=$required_version
if (($# == 3)); then
  case $3 in
    --missing) version= ;;
    -*) fail "$usage" ;;
    *) version=$3 ;;
  esac
fi
launcher_name=$(basename -- "$launcher")
readonly launcher_name

# Whether the installed version VERSION counts as REQUIRED or later, by the
# launcher's rule: the components both have, each by its digits alone, as
# numbers in turn; where those are equal, the one with more components; a
# component without a digit counts as newer.
version_at_least() {
  local -a have want
  local i a b
  IFS=. read -ra have <<<"$1"
  IFS=. read -ra want <<<"$2"
  for ((i = 0; i < ${#have[@]} && i < ${#want[@]}; i++)); do
    a=${have[i]//[^0-9]/} b=${want[i]//[^0-9]/}
    [[ -n $a && -n $b ]] || return 0
    ((10#$a == 10#$b)) || { ((10#$a > 10#$b)); return; }
  done
  ((${#have[@]} >= ${#want[@]}))
}
# The prerequisite box's text, from the launcher's source.
launcher_text() { sed -n "s/^inline constexpr char $1\[\] = \"\(.*\)\";\$/\1/p" "$root/src/Messages.h"; }
prerequisite_text=$(launcher_text kPrerequisiteMissingText)
[[ $prerequisite_text == *" first." ]] || fail "no prerequisite box text in $root/src/Messages.h"
readonly prerequisite_text
expect_installed=0
product_state=missing
if [[ -n $version ]]; then
  product_state="at $version, older than $required_version"
  if version_at_least "$version" "$required_version"; then
    expect_installed=1
    product_state="at $version"
  fi
fi
readonly expect_installed product_state
machine=$(pe_machine "$launcher") || fail "$launcher is not a Windows program"
pe_machine "$archive" >/dev/null || fail "$archive is not a Windows program"
case $machine in
  i386)
    loader=$wine32
    loader_text="Wine's 32-bit loader, through qemu-i386 user-mode emulation"
    ;;
  amd64)
    loader=$wine64
    loader_text="Wine's 64-bit loader"
    ;;
  *) fail "$launcher is built for machine $machine, neither 32- nor 64-bit x86" ;;
esac
readonly loader loader_text

# In a test, CTest handed it a prefix of the session's pool, on a display
# of its own, and the session's packages are there.
in_test=0
[[ ${CTEST_RESOURCE_GROUP_0:-} == wineprefix ]] && in_test=1
readonly in_test
if ((!in_test)); then
  ensure_packages || fail "cannot install what running a pair needs"
fi
if [[ $machine == i386 ]]; then
  ensure_i386_runtime || fail "the 32-bit launcher cannot run on this machine"
fi

mkdir -p "$out"
rm -f "$out"/box-*.png
readonly trace="$out/trace.txt"
readonly drive_relative=drive_c
readonly windows_relative=windows
# What the run added to the prefix goes again once it is over.
end_run() {
  wine_reg delete "$machine_environment_key" /v WINEDEBUG /f >/dev/null || true
  if ((in_test)); then
    # A test's prefix is put back as it was: the record, the copies, and
    # what the setup program left.
    wine_reg delete "$product_maker_key" /f /reg:32 >/dev/null || true
    rm -rf "${pair_folder:?}" "${windows_dir:?}/$setup_name"
  else
    stop_wine_session
  fi
}
if ((in_test)); then
  export_wine_environment
  use_allocated_prefix
  prefix_text="$WINEPREFIX (the test's)"
else
  trap stop_wine_session EXIT
  start_pair_session "$root/$prefix_relative"
  prefix_text="$WINEPREFIX (fresh)"
fi
readonly pair_folder="$WINEPREFIX/$drive_relative/$folder_in_drive"
readonly windows_dir="$WINEPREFIX/$drive_relative/$windows_relative"
trap end_run EXIT

echo "Trying $launcher_name with its archive under Wine"
step "launcher" "$launcher"
step "" "$(file -b "$launcher")"
step "archive" "$archive"
step "" "$(file -b "$archive")"
step "started by" "$loader, $loader_text ($("$wine64" --version))"
step "prefix" "$prefix_text, display $DISPLAY"
if [[ -n $version ]]; then
  record_product "$version" || fail "the product could not be recorded"
  # The same value, seen through the 64-bit view.
  wine_reg query "$product_key_32bit_on_64bit" /v "$version_value" /reg:64 >/dev/null &&
    step "" "(in the 64-bit view: $product_key_32bit_on_64bit)"
else
  record_product || fail "the product's record could not be removed"
fi

rm -rf "$pair_folder"
mkdir -p "$pair_folder"
cp -- "$launcher" "$pair_folder/$launcher_name"
cp -- "$archive" "$pair_folder/$archive_name"
step "copied" "$folder_windows\\$launcher_name, $folder_windows\\$archive_name"
if [[ -e $windows_dir/$setup_name ]]; then
  rm -f "$windows_dir/$setup_name"
  step "before the run" "removed a $setup_name left in C:\\windows"
else
  step "before the run" "no $setup_name in C:\\windows"
fi
# What the Windows folder, its Temp and the launcher's home hold, by name.
listing() {
  find "$windows_dir" -mindepth 1 -maxdepth 1 -printf '%f\n'
  find "$windows_dir/temp" -mindepth 1 -maxdepth 1 -printf 'temp\\%f\n'
  if [[ -d $windows_dir/TQuillpak ]]; then
    find "$windows_dir/TQuillpak" -mindepth 1 -maxdepth 1 -printf 'TQuillpak\\%f\n'
  fi
}
forget_launcher_home
before=$(listing)

# Wine's trace, read: a line for each program started but Wine's own
# ("started", its command line) and for each message box ("box", the file
# name of the program that showed it, lower case, and its text), in order.
# A box of a process that no traced process started is the launcher's.
read_trace() {
  perl -ne '
    BEGIN { $launcher = shift @ARGV; }
    sub decode {
      my $s = shift;
      $s =~ s/\\(?:([0-9a-fA-F]{4})|(.))/defined $1 ? chr(hex $1) : $2 eq "n" ? " \/ " : $2 eq "r" ? "" : $2 eq "t" ? " " : $2/ge;
      return $s;
    }
    my $string = qr/L"((?:[^"\\]|\\.)*)"/;
    if (/^(\w+:\w+):trace:process:CreateProcessInternalW app (?:$string|\(null\)) cmdline (?:$string|\(null\))/) {
      my ($thread, $app, $command) = ($1, decode($2 // ""), decode($3 // ""));
      my ($file) = $app ne "" ? ($app) : $command =~ /^"([^"]*)"/ ? ($1) : $command =~ /^(\S*)/;
      $pending{$thread} = $file;
      print "started\t", ($command ne "" ? $command : $app), "\n"
        unless $file =~ /^C:\\windows\\(system32|syswow64)\\/i;
    } elsif (/^(\w+:\w+):trace:process:CreateProcessInternalW started process pid (\w+)/) {
      my ($thread, $pid) = ($1, $2);
      (my $name = $pending{$thread} // "") =~ s/.*\\//;
      $program{$pid} = lc $name;
    } elsif (/^(\w+):\w+:trace:msgbox:MSGBOX_OnInit $string/) {
      my ($pid, $text) = ($1, $2);
      print "box\t", $program{$pid} // $launcher, "\t", decode($text), "\n";
    }
  ' "${launcher_name,,}" "$trace"
}

# The text of the Nth (from 1) message box of the program PROGRAM.
box_text() {
  read_trace | awk -F '\t' -v program="$1" -v n="$2" \
    '$1 == "box" && $2 == program && ++seen == n { print $3 }'
}

echo
echo "Run: $launcher_name started in $folder_windows"
declare -A answered_at=() boxes_of=()
box_report=()
windows_seen=0
timed_out=0
# The launcher starts its children in the machine's environment, not its
# own; Wine's debug channels reach them there. Every program of the prefix
# started meanwhile gets them too, so they are there for the run alone.
wine_reg add "$machine_environment_key" /v WINEDEBUG /t REG_SZ /d "$trace_channels" /f >/dev/null
# Files of their own: Wine's desktop, which the first window starts, keeps
# the launcher's output open, and writes on where it was in the last run's.
rm -f "$out/output.txt" "$trace"
(cd "$pair_folder" && WINEDEBUG=$trace_channels exec "$loader" "$folder_windows\\$launcher_name") \
  </dev/null >"$out/output.txt" 2>"$trace" &
launcher_pid=$!
deadline=$((SECONDS + run_limit_seconds))
while kill -0 "$launcher_pid" 2>/dev/null; do
  if ((SECONDS >= deadline)); then
    timed_out=1
    break
  fi
  for window in $(xdotool search --onlyvisible --classname . 2>/dev/null || true); do
    if [[ -n ${answered_at[$window]:-} ]]; then
      if ((SECONDS - answered_at[$window] >= answer_again_seconds)); then
        answer_window "$window"
        answered_at[$window]=$SECONDS
        box_report+=("$(step "window $window" "still there: answered again")")
      fi
      continue
    fi
    windows_seen=$((windows_seen + 1))
    caption=$(xdotool getwindowname "$window" 2>/dev/null || true)
    program=$(xprop -id "$window" WM_CLASS 2>/dev/null | sed -n 's/^WM_CLASS([^)]*) = "\([^"]*\)".*/\1/p')
    program=${program:-an unknown program}
    picture="$out/box-$windows_seen.png"
    photograph_window "$window" "$picture" 2>/dev/null || picture="(none: it went first)"
    # A message box is traced as it starts, before its window shows: the
    # window is one if its program has a traced box that no window has
    # claimed yet.
    text=$(box_text "$program" $((${boxes_of[$program]:-0} + 1)))
    if [[ -n $text ]]; then boxes_of[$program]=$((${boxes_of[$program]:-0} + 1)); fi
    # Told after the programs started, which the trace tells once the run
    # is over.
    box_report+=("$(step "box $windows_seen" "\"$caption\", shown by $program")"
      "$(step "" "text: ${text:-(none traced: no message box)}")"
      "$(step "" "picture: $picture")")
    answer_window "$window"
    answered_at[$window]=$SECONDS
  done
  sleep "$poll_seconds"
done
status=0
if ((timed_out)); then
  problem "launcher" "still running after $run_limit_seconds s; ended"
  kill "$launcher_pid" 2>/dev/null || true
  WINEPREFIX=$WINEPREFIX "$wineserver" -k 2>/dev/null || true
  wait "$launcher_pid" 2>/dev/null || true
else
  wait "$launcher_pid" || status=$?
fi
wine_reg delete "$machine_environment_key" /v WINEDEBUG /f >/dev/null || true

archive_runs=0 setup_runs=0
while IFS= read -r command_line; do
  program=${command_line#\"}
  program=${program%%\"*}
  program=${program%% *}
  program=${program##*\\}
  case ${program,,} in
    "${archive_name,,}")
      archive_runs=$((archive_runs + 1))
      # The password between the switches, hidden as the demo's archive
      # hides it.
      [[ $command_line =~ ^(.*\ -p).*(\ -y)$ ]] &&
        command_line="${BASH_REMATCH[1]}********${BASH_REMATCH[2]}"
      step "archive started" "$command_line"
      ;;
    "${setup_name,,}")
      setup_runs=$((setup_runs + 1))
      step "setup started" "$command_line"
      ;;
    *) step "program started" "$command_line" ;;
  esac
done < <(read_trace | sed -n 's/^started\t//p')
((archive_runs > 0)) || step "archive" "not started"
((setup_runs > 0)) || step "setup program" "not started"
if ((windows_seen > 0)); then printf '%s\n' "${box_report[@]}"; else step "boxes" "none"; fi
if [[ -e $windows_dir/$setup_name ]]; then
  step "setup program" "still in C:\\windows ($windows_dir/$setup_name)"
elif ((setup_runs > 0)); then
  step "setup program" "removed: no $setup_name in C:\\windows after the run"
fi
left=$(comm -13 <(sort <<<"$before") <(listing | sort) | paste -sd ' ' -)
step "left in C:\\windows" "${left:-nothing}"
if ((!timed_out)); then
  step "launcher exit code" "$status"
fi
step "Wine's trace" "$trace"
if ((setup_runs > 0)) && [[ ! -e $windows_dir/$setup_name ]]; then
  result="the launcher ran the archive and the setup program, and removed it"
elif ((archive_runs > 0)); then
  result="the launcher ran the archive, but not to the end (see above)"
else
  result="the launcher started nothing$( ((windows_seen == 0)) || echo ": see its box")"
fi
echo
echo "Result: $result."

if ((timed_out)); then
  fail "the launcher did not end within $run_limit_seconds s"
fi
# What went otherwise than the launcher does for the product's state, the
# first of it: the launcher's own boxes tell why it stopped.
launcher_boxes=$(read_trace | awk -F '\t' -v launcher="${launcher_name,,}" \
  '$1 == "box" && $2 == launcher { print $3 }')
first_box=$(head -n 1 <<<"$launcher_boxes")
if ((expect_installed)); then
  if ((archive_runs == 0)); then
    fail "the launcher did not start the archive${first_box:+: \"$first_box\"}"
  elif ((setup_runs == 0)); then
    fail "the archive ran, but no setup program started${first_box:+: \"$first_box\"}"
  elif [[ -e $windows_dir/$setup_name ]]; then
    fail "the setup program was left in C:\\windows"
  elif [[ -n $first_box ]]; then
    fail "the launcher showed a box: \"$first_box\""
  fi
else
  if ((archive_runs > 0 || setup_runs > 0)); then
    fail "the launcher started the archive, although the product is $product_state"
  elif [[ $first_box != "$prerequisite_text" ]]; then
    fail "the launcher did not show the prerequisite box \"$prerequisite_text\"${first_box:+, but \"$first_box\"}"
  fi
fi
((status == 0)) || fail "the launcher ended with exit code $status"
echo "try: the pair ran to its end"
