#!/usr/bin/env bash
# Runs every fuzz target in a build directory for a bounded time, all at once,
# each seeded from tests/fuzz/seeds/<target>/ (when present), from the fixture
# files its seed list names (seeds/<dir> for another target's seeds here;
# fixtures: those that are there, $CINE_FIXTURES, else
# ../shared/fixtures beside the project or beside its parent directory) and
# from the sample's files of the same kinds (maps/, demos/), which the build
# writes with mksample. A target's extra libFuzzer flags are in
# seeds/<target>.options (one line), the words its inputs are made of in
# seeds/<target>.dict. FUZZ_CORPORA=DIR keeps each target's
# corpus in DIR/<target> (the coverage report runs over them). Fails when any
# target finds a crash.
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
seconds=${2:-30}
here=$(cd "$(dirname "$0")" && pwd)
fixtures=${CINE_FIXTURES:-$here/../../../shared/fixtures}
[ -d "$fixtures" ] || [ -n "${CINE_FIXTURES:-}" ] || fixtures=$here/../../../../shared/fixtures
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
corpora=${FUZZ_CORPORA:-$work}
mkdir -p "$corpora"
[ -d "$fixtures" ] || echo "fuzz: no fixtures in $fixtures (set CINE_FIXTURES=DIR): seeds from the repository and the sample only"
sample=$build/tests/sample
[ -d "$sample" ] || { sample=$work/sample; "$build/server/mksample" "$sample" > /dev/null 2>&1; }
pids=()
names=()
for bin in "$build"/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="$corpora/$name"
  mkdir -p "$corpus"
  [ -d "$here/seeds/$name" ] && cp "$here/seeds/$name"/* "$corpus"/ 2>/dev/null
  if [ -f "$here/seeds/$name.list" ]; then
    while read -r f; do
      case "$f" in
        seeds/*) cp "$here/$f"/* "$corpus/" 2>/dev/null ;;  # another target's seeds in the repository
        ?*) [ -f "$fixtures/$f" ] && cp "$fixtures/$f" "$corpus/" ;;
      esac
    done < "$here/seeds/$name.list"
    for kind in maps demos; do
      grep -q "^$kind/" "$here/seeds/$name.list" && cp "$sample/baseq2/$kind"/* "$corpus/" 2>/dev/null
    done
  fi
  options=()
  [ -f "$here/seeds/$name.options" ] && read -ra options < "$here/seeds/$name.options"
  [ -f "$here/seeds/$name.dict" ] && options+=("-dict=$here/seeds/$name.dict")
  (cd "$work" && ASAN_OPTIONS=detect_leaks=0 "$bin" -max_total_time="$seconds" -timeout=10 \
     -rss_limit_mb=4096 -max_len=262144 -print_final_stats=1 "${options[@]}" "$corpus" >"$work/$name.log" 2>&1)&
  pids+=($!)
  names+=("$name")
done
fail=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz ${names[$i]}: ok ($(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$work/${names[$i]}.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz ${names[$i]}: FAILED"
    tail -n 60 "$work/${names[$i]}.log"
    fail=1
  fi
done
exit $fail
