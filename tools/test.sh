#!/usr/bin/env bash
# Builds every preset and runs every test: natively with the sanitizers, and
# both Windows builds under Wine on a virtual display, the 32-bit release
# through user-mode emulation. Installs and sets up what the machine lacks
# first, and fails if the 32-bit release cannot run. Usage: tools/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/lib.sh

# What each part cost, one "part|wall seconds|CPU seconds" a line: the parts
# run side by side, each adds its line when it ends; printed last.
mkdir -p build
costs_file=build/test-costs.txt
: >"$costs_file"
# The processor time, user and system, that this shell and the processes
# it started and waited for have used, in whole seconds, into $used; read
# in this shell, not in a command substitution's.
readonly clock_ticks=$(getconf CLK_TCK)
used_seconds() {
  local file=/proc/$BASHPID/stat stat
  stat=$(<"$file")
  stat=${stat##*) }
  read -ra stat <<<"$stat"
  # utime, stime, cutime and cstime: the 14th to the 17th fields, counted
  # here from the state, the 3rd.
  used=$(((stat[11] + stat[12] + stat[13] + stat[14]) / clock_ticks))
}
# Runs the command after PART, and notes how long it took and how much
# processor time it and what it started used, whatever its end. In a shell
# of its own, which starts nothing else beside it, so that what other parts
# running side by side use is not counted here; a wineserver, which leaves
# its parent, is not counted at all.
timed() {
  local part=$1
  shift
  (
    start=$SECONDS status=0
    ("$@") || status=$?
    used_seconds
    echo "$part|$((SECONDS - start))|$used" >>"$costs_file"
    exit "$status"
  )
}

timed "installs and the 32-bit runtime" ensure_machine
# The Windows trees' prefixes are copies of one, which Wine makes on its own
# display while the compilers run.
template=$root/$default_wineprefix_relative
make_template() {
  trap stop_wine_session EXIT
  start_wine_session "$template"
}
timed "the Wine prefix, beside the builds" make_template >build/wineprefix.log 2>&1 &
template_pid=$!
for preset in "${presets[@]}"; do
  echo "building $preset (log: build/$preset-build.log)"
  timed "build $preset" build_preset "$preset" "build/$preset-build.log"
done
if ! wait "$template_pid"; then
  cat build/wineprefix.log
  echo "Wine could not make the prefix $template" >&2
  exit 1
fi

restarts_log=$root/$wine_restarts_log_relative
rm -f "$restarts_log"

# One tree's tests, each line of their output marked with the tree's name;
# a Windows tree's in a Wine session of its own, with its own pool of
# prefixes. The 64-bit tree's tests mostly wait (on the programs they start
# and the time those take), so it runs as many at once as its pool has
# prefixes; the others compute, and run as many as there are cores.
run_tree() {
  local preset=$1 jobs pool
  jobs=$(nproc)
  if [[ " ${windows_presets[*]} " == *" $preset "* ]]; then
    trap stop_wine_session EXIT
    start_test_session "$preset" "$template" || return 1
    pool=$(wine_pool_size "$preset")
    ((pool > jobs)) && jobs=$pool
  fi
  ctest --preset "$preset" --parallel "$jobs" 2>&1 | tee "build/$preset/ctest.log" |
    sed -u "s/^/$preset: /"
}

run_trees() {
  local preset status=0
  for preset in "$@"; do
    # A subshell each, whose end ends the tree's Wine session.
    (timed "tests of $preset" run_tree "$preset") || status=1
  done
  return "$status"
}

# The Windows test kit is packed from both trees as they were built, in a
# Wine session of its own, and checked at the end.
kit_log=build/test-kit.log
pack_kit() {
  echo "packing the Windows test kit (tools/test-kit.sh, log: $kit_log)"
  tools/test-kit.sh --built >"$kit_log" 2>&1
}

# The trees share nothing but the processors, so the 64-bit tree's tests,
# which mostly wait, run beside the others, which compute: the host tree's
# (static analysis and the fuzzers), then the 32-bit tree's, emulated. All
# three at once would leave each test a third of a core, and the emulated
# launcher too little to end within its rows' limits. The kit is packed
# first, beside the host tree's tests: packing makes the Windows trees'
# fixtures afresh, which their tests must not be using.
status=0
kit_status=build/test-kit.status
rm -f "$kit_status"
{
  packed=0
  timed "the test kit, packed" pack_kit || packed=$?
  echo "$packed" >"$kit_status"
  run_trees windows-x64
} &
waits_pid=$!
run_trees host windows-x86 || status=1
wait "$waits_pid" || status=1
passed=0
failed=0
echo
for preset in "${presets[@]}"; do
  log="build/$preset/ctest.log"
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  echo "$preset: ${summary:-no summary; see $log}"
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  else
    status=1
  fi
  sed -n '/^The following tests FAILED:/,$p' "$log"
done
# The Windows test kit, checked under Wine in a prefix of its own (after the
# trees' sessions have ended): CTest ran its tests above, so the check runs
# none of them again; it proves what only it can, that the kit lists what
# CTest ran, puts the machine back and counts a failure. One test of the
# total.
echo "checking the Windows test kit (tools/check-test-kit.sh)"
if [[ $(cat "$kit_status" 2>/dev/null) == 0 ]] &&
  timed "the test kit, checked" tools/check-test-kit.sh "$(tail -n 1 "$kit_log")"; then
  passed=$((passed + 1))
else
  tail -n 5 "$kit_log"
  failed=$((failed + 1))
  status=1
fi
echo
if [[ -s $restarts_log ]]; then
  echo "programs that Wine failed to start, started again (tools/wine-run.sh):"
  cat "$restarts_log"
fi
# What each part cost, in the order the parts ended; the static analysis
# and the slowest tests as CTest timed them.
echo
echo "what each part cost on $(nproc) cores, wall clock and processor time (user and system);"
echo "the parts that end together ran side by side:"
printf '  %-40s %7s %7s\n' "" wall CPU
while IFS='|' read -r part seconds cpu; do
  printf '  %-40s %5d s %5d s\n' "$part" "$seconds" "$cpu"
done <"$costs_file"
ctest_times() {
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: ([^ ]+) \.+ *[A-Za-z*]+.* ([0-9]+\.[0-9]+) sec$/\2 \1/p' \
    "build/$1/ctest.log" 2>/dev/null
}
analysis=$(ctest_times host | awk '$2 == "static_analysis" { print $1 }')
printf '  %-40s %5.0f s\n' "static analysis (in the tests of host)" "${analysis:-0}"
echo "  the slowest tests:"
# The first eight by sed, which reads to the end: head would leave sort
# writing into a closed pipe, which pipefail counts as this command's failure.
for preset in "${presets[@]}"; do
  ctest_times "$preset" | sed "s/\$/ ($preset)/"
done | sort -rn | sed -n '1,8p' | while read -r seconds name tree; do
  printf '    %-38s %5.0f s %s\n' "$name" "$seconds" "$tree"
done
# Every process that this command started has ended by now.
used_seconds
printf '  %-40s %5d s %5d s\n' "the whole test command" "$SECONDS" "$used"
echo
echo "all presets: $passed passed, $failed failed"
exit "$status"
