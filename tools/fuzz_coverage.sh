#!/usr/bin/env bash
# How much of the code the fuzz corpora reach: every libFuzzer target is run
# for SECONDS (default 120) from its seeds (tests/fuzz/run.sh, all at once),
# then a build with clang's source-based coverage runs each target once over
# the corpus it grew, and llvm-cov prints the region coverage of every source
# file of the project (tests excluded), lowest first, with the total.
#   usage: tools/fuzz_coverage.sh [SECONDS] [OUT]
# OUT (default build-fuzz-cov/report) keeps the corpora, the profiles, the
# table (coverage.txt) and llvm-cov's line-by-line view (coverage.html/).
# Needs clang, llvm and libclang-rt (scripts/deps.sh with CINE_WANT_CLANG=1).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-120}
out=${2:-build-fuzz-cov/report}
jobs=$(nproc)
CINE_WANT_CLANG=1 bash scripts/deps.sh
profdata=$(command -v llvm-profdata || ls /usr/lib/llvm-*/bin/llvm-profdata | tail -1)
cov=$(command -v llvm-cov || ls /usr/lib/llvm-*/bin/llvm-cov | tail -1)

echo "== fuzz build"
cmake -S . -B build-fuzz -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCINE_FUZZ=ON -DCINE_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$jobs" >/dev/null
echo "== coverage build"
flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S . -B build-fuzz-cov -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCINE_FUZZ=ON -DCINE_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" -DCMAKE_SHARED_LINKER_FLAGS="-fprofile-instr-generate" >/dev/null
cmake --build build-fuzz-cov -j"$jobs" >/dev/null

rm -rf "$out"
mkdir -p "$out/corpora" "$out/profiles"
out=$(cd "$out" && pwd)
echo "== fuzzing every target for ${seconds}s"
# A target that finds a crash is reported and the rest still measured.
FUZZ_CORPORA="$out/corpora" bash tests/fuzz/run.sh build-fuzz "$seconds" || echo "(a target failed: see above)"

echo "== running the corpora with coverage"
objects=()
for bin in build-fuzz-cov/tests/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  corpus="$out/corpora/$name"
  [ -d "$corpus" ] || continue
  options=()
  [ -f "tests/fuzz/seeds/$name.options" ] && read -ra options < "tests/fuzz/seeds/$name.options"
  # Each input once; %m keeps one profile per binary, %p per process.
  (cd "$out" && LLVM_PROFILE_FILE="$out/profiles/$name-%p.profraw" ASAN_OPTIONS=detect_leaks=0 \
     "$OLDPWD/$bin" -runs=0 -timeout=30 -rss_limit_mb=4096 -max_len=262144 "${options[@]}" "$corpus" \
     >"$out/$name.run.log" 2>&1) || echo "$name: the coverage run stopped early (see $out/$name.run.log)"
  objects+=(-object "$bin")
done
"$profdata" merge -sparse "$out"/profiles/*.profraw -o "$out/fuzz.profdata"
ignore='(^|/)(tests|usr)/|/build[^/]*/'
first=${objects[1]}
rest=("${objects[@]:2}")
"$cov" report -instr-profile="$out/fuzz.profdata" "$first" "${rest[@]}" -ignore-filename-regex="$ignore" \
  > "$out/coverage-raw.txt"
"$cov" show -format=html -output-dir="$out/coverage.html" -instr-profile="$out/fuzz.profdata" "$first" "${rest[@]}" \
  -ignore-filename-regex="$ignore" >/dev/null
# The table: file, regions, missed, cover; lowest first, the total last.
root=$(pwd)/
rows=$(awk -v root="$root" '/^Filename/ || /^-+$/ || $1 == "TOTAL" { next }
  NF >= 4 { f = $1; sub(root, "", f); printf "%-36s %8s %8s %8s\n", f, $2, $3, $4 }' "$out/coverage-raw.txt" | sort -k4,4n)
total=$(awk '$1 == "TOTAL" { printf "%-36s %8s %8s %8s\n", "TOTAL", $2, $3, $4 }' "$out/coverage-raw.txt")
{ printf "%-36s %8s %8s %8s\n" "file" "regions" "missed" "cover"; echo "$rows"; echo "$total"; } | tee "$out/coverage.txt"
echo "(line by line: $out/coverage.html/index.html)"
