#!/usr/bin/env bash
# Spectators' frame timing under web load: the load benchmark (bench/load.sh,
# a real cinehall on loopback and the load generator's spectators) run
# without browsers and with P browsers polling /status.json every 100 ms and
# E holding /events open, alternately, R times each. Reports per run the
# longest gap between a spectator's frames, the slowest spectator's frames/s,
# the server's CPU (all its threads, and its main loop's alone), and what the
# browsers got.
#
# usage: bench/web_load.sh [--clients N] [--seconds S] [--runs R] [--web P,E] [--bin DIR]
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
CLIENTS=64 SECONDS_=20 RUNS=3 WEB=200,100 BIN=
while [ $# -gt 0 ]; do
  case $1 in
    --clients) CLIENTS=$2; shift 2 ;;
    --seconds) SECONDS_=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --web) WEB=$2; shift 2 ;;
    --bin) BIN=$2; shift 2 ;;
    *) sed -n 2,9p "$0"; exit 2 ;;
  esac
done
ARGS=(--clients "$CLIENTS" --seconds "$SECONDS_" --warmup 2)
[ -n "$BIN" ] && ARGS+=(--bin "$BIN")
printf "%-24s %10s %12s %12s %7s %10s %s\n" "run" "max_gap_ms" "gaps>105ms" "min_frames/s" "cpu_s" "loop_cpu_s" "browsers"
for run in $(seq "$RUNS"); do
  for web in "" "$WEB"; do
    if [ -n "$web" ]; then
      out=$(bash "$HERE/load.sh" "${ARGS[@]}" --web "$web")
      label="with web $web"
    else
      out=$(bash "$HERE/load.sh" "${ARGS[@]}")
      label="without web"
    fi
    gap=$(echo "$out" | sed -n 's/.*max_gap_ms \([0-9]*\).*/\1/p')
    fps=$(echo "$out" | sed -n 's/^frames_per_s min \([0-9.]*\).*/\1/p')
    cpu=$(echo "$out" | sed -n 's/^server_cpu_s \([0-9.]*\).*/\1/p')
    late=$(echo "$out" | sed -n 's/^gaps_over_105ms \([0-9]*\) of \([0-9]*\).*/\1\/\2/p')
    loop=$(echo "$out" | sed -n 's/^server_main_thread_cpu_s \([0-9.]*\).*/\1/p')
    stayed=$(echo "$out" | sed -n 's/^got_in [0-9]* stayed \([0-9]*\).*/\1/p')
    browsers=$(echo "$out" | sed -n 's/^web polls [0-9]* answered \([0-9]*\) failed \([0-9]*\) per_s \([0-9]*\) slowest_ms \([0-9.]*\)  streams_open \([0-9/]*\) stream_kB_per_s \([0-9]*\)/\3 polls\/s (\2 failed, slowest \4 ms), streams \5, \6 kB\/s/p')
    printf "%-24s %10s %12s %12s %7s %10s %s\n" "$run: $label" "$gap" "$late" "$fps" "$cpu" "$loop" "${browsers:--} (spectators stayed $stayed/$CLIENTS)"
  done
done
