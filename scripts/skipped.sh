#!/usr/bin/env bash
# Lists the tests the last ctest run in a build directory skipped, grouped by
# the reason they gave (a GoogleTest GTEST_SKIP message, a Node test's
# "# SKIP" reason): bash scripts/skipped.sh [BUILD_DIR]
set -euo pipefail
log=${1:-build}/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  function flush() {
    if (name != "" && reason != "" && (skipped || partial)) {
      n = ++count[reason]
      names[reason] = names[reason] (n > 1 ? ", " : "") name (skipped ? "" : " (in part)")
      total++
    }
    name = ""; reason = ""; skipped = 0; partial = 0; want = 0
  }
  /^[0-9]+\/[0-9]+ Test: / { flush(); name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); sub(/  # .*/, "", name); next }
  want { if (reason == "") reason = $0; want = 0; next }
  /: Skipped$/ { want = 1; next }
  /^(ok|not ok) [0-9]+ - .* # SKIP / { r = $0; sub(/.* # SKIP /, "", r); if (reason == "") reason = r; partial = 1; next }
  /^Skip regular expression found in output/ { skipped = 1; next }
  END {
    flush()
    if (total == 0) exit
    printf "\n%d tests skipped, by reason:\n", total
    for (r in count) printf "- %s\n  %d: %s\n", r, count[r], names[r]
  }
' "$log"
