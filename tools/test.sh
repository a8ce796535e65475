#!/usr/bin/env bash
# Builds every preset and runs every test: natively with the sanitizers, and
# both Windows builds under Wine on a virtual display, the 32-bit release
# through user-mode emulation. Installs and sets up what the machine lacks
# first, and fails if the 32-bit release cannot run. Usage: tools/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
source tools/lib.sh

ensure_machine
for preset in "${presets[@]}"; do
  echo "building $preset (log: build/$preset-build.log)"
  build_preset "$preset" "build/$preset-build.log"
done

trap stop_wine_session EXIT
restarts_log=$root/$wine_restarts_log_relative
rm -f "$restarts_log"
start_wine_session

passed=0
failed=0
status=0
for preset in "${presets[@]}"; do
  log="build/$preset/ctest.log"
  # Two at a time where tests share nothing; those that do hold CTest
  # resource locks (tests/CMakeLists.txt).
  ctest --preset "$preset" --parallel "$(nproc)" 2>&1 | tee "$log" || status=1
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [[ $summary =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
    failed=$((failed + BASH_REMATCH[1]))
    passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
  fi
done
# The Windows test kit, built and checked under Wine in a prefix of its own
# (after this session has ended): CTest ran its tests above, so the check
# runs none of them again; it proves what only it can, that the kit lists
# what CTest ran, puts the machine back and counts a failure. One test of
# the total.
stop_wine_session
kit_log=build/test-kit.log
echo "building the Windows test kit (tools/test-kit.sh, log: $kit_log) and checking it"
if tools/test-kit.sh >"$kit_log" 2>&1 && tools/check-test-kit.sh "$(tail -n 1 "$kit_log")"; then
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
echo "all presets: $passed passed, $failed failed"
exit "$status"
