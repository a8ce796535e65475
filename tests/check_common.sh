# shellcheck shell=bash
# What the check scripts share, sourced by them: a scratch folder, `work`,
# removed when the script ends, and faults counted rather than fatal, so
# that one run reports each of them.

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Reports a fault and goes on.
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Ends the check: says "ok: TEXT" when nothing failed, and fails when
# something did.
# Usage: finish TEXT...
finish() {
  ((failures == 0)) || exit 1
  echo "ok: $*"
  exit 0
}
