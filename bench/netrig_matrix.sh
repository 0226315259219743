#!/usr/bin/env bash
# The loss rig's table: joins (first frame, median / worst) and how many got in
# and stayed, for each server, crowd size and condition, one run each.
# usage: bench/netrig_matrix.sh [--servers "cinehall q2ded"] [--clients "16 64"] [--seconds S]
#                               [--cinehall FILE]   (another cinehall build, to compare)
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
SERVERS="cinehall q2ded" SIZES="16 64" DURATION=30 BINARG=()
while [ $# -gt 0 ]; do
  case $1 in
    --servers) SERVERS=$2; shift 2 ;;
    --clients) SIZES=$2; shift 2 ;;
    --seconds) DURATION=$2; shift 2 ;;
    --cinehall) BINARG=(--cinehall "$2"); shift 2 ;;
    *) sed -n 2,6p "$0"; exit 2 ;;
  esac
done
CONDITIONS=("no loss|" "150 ± 30 ms each way|--delay 150 --jitter 30" "20 % loss|--loss 20" "40 % loss|--loss 40")
printf "%-9s %-7s %-22s %-26s %s\n" server clients condition "first frame median / worst" "got in / stayed"
for server in $SERVERS; do
  for n in $SIZES; do
    for c in "${CONDITIONS[@]}"; do
      name=${c%%|*} args=${c#*|}
      # shellcheck disable=SC2086
      out=$(bash "$HERE/netrig.sh" --server "$server" --clients "$n" --seconds "$DURATION" "${BINARG[@]}" $args 2>&1 || true)
      med=$(echo "$out" | sed -n 's/^join_ms median \([0-9]*\) p90 [0-9]* worst \([0-9]*\).*/\1/p')
      worst=$(echo "$out" | sed -n 's/^join_ms median [0-9]* p90 [0-9]* worst \([0-9]*\).*/\1/p')
      got=$(echo "$out" | sed -n 's/^got_in \([0-9]*\) stayed \([0-9]*\) never_in \([0-9]*\).*/\1 \/ \2 (never \3)/p')
      printf "%-9s %-7s %-22s %-26s %s\n" "$server" "$n" "$name" \
        "$(awk -v m="${med:-0}" -v w="${worst:-0}" 'BEGIN { printf "%.2f / %.2f s", m / 1000, w / 1000 }')" "$got"
    done
  done
done
