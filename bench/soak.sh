#!/usr/bin/env bash
# Soak of a looping playlist over real sockets: cinehall plays every shared
# recording from a directory under demos/ with `loop 1` at a high timescale
# while the load generator keeps spectators connected through each change of
# recording (the reconnect sign-on). Reported: the server's resident memory
# (VmRSS) after the warm-up, after --settle s (by then the first pass of the
# list has loaded every recording and map once) and at the end, sampled along
# the way; how many recordings started; the load generator's figures, where
# max_gap_ms is the longest a spectator went without a frame, reconnects
# included.
#
# usage: bench/soak.sh [--bin DIR] [--clients N] [--timescale T] [--demo-seconds S] [--sample S] [--settle S]
#   defaults: build/server, 16 clients, timescale 16, 3600 s of demo time (225 s real), a sample every
#   15 s, settled after 45 s
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=$ROOT/build/server
FIXTURES=${CINE_FIXTURES:-$ROOT/../shared/fixtures}
# A worktree sits one level deeper than the project's own checkout.
[ -d "$FIXTURES" ] || FIXTURES=$ROOT/../../shared/fixtures
CLIENTS=16 TIMESCALE=16 DEMO_SECONDS=3600 SAMPLE=15 WARMUP=5 SETTLE=45
while [ $# -gt 0 ]; do
  case $1 in
    --bin) BIN=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    --timescale) TIMESCALE=$2; shift 2 ;;
    --demo-seconds) DEMO_SECONDS=$2; shift 2 ;;
    --sample) SAMPLE=$2; shift 2 ;;
    --settle) SETTLE=$2; shift 2 ;;
    *) sed -n 2,14p "$0"; exit 2 ;;
  esac
done
REAL=$(( DEMO_SECONDS / TIMESCALE ))

WORK=$(mktemp -d /tmp/cine_soak_XXXXXX)
PID= GEN=
cleanup() {
  [ -n "$GEN" ] && kill "$GEN" 2>/dev/null && wait "$GEN" 2>/dev/null || true
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/baseq2/maps" "$WORK/baseq2/demos/soak"
ln -sf "$FIXTURES/maps/base1.bsp" "$WORK/baseq2/maps/base1.bsp"
for f in "$FIXTURES"/demos/*.dm2; do ln -sf "$f" "$WORK/baseq2/demos/soak/"; done

rss() { sed -n 's/^VmRSS:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$PID/status"; }

for attempt in 1 2 3; do
  PORT=$(( 30000 + RANDOM % 20000 ))
  mkfifo "$WORK/console.$attempt"
  "$BIN/cinehall" +set basedir "$WORK" +set port "$PORT" +set maxclients 256 +set loop 1 \
    +set timescale "$TIMESCALE" +map soak < "$WORK/console.$attempt" > "$WORK/server.log" 2>&1 &
  PID=$!
  exec 3> "$WORK/console.$attempt" # held open: the console stays live
  ok=0
  for _ in $(seq 100); do
    kill -0 "$PID" 2>/dev/null || break
    if grep -qi ":$(printf '%04X' "$PORT") " /proc/net/udp && ! grep -q "Unable to open socket" "$WORK/server.log"; then
      ok=1; break
    fi
    sleep 0.05
  done
  [ $ok = 1 ] && break
  kill "$PID" 2>/dev/null || true
  PID=
  [ "$attempt" = 3 ] && { echo "the server did not start"; cat "$WORK/server.log"; exit 1; }
done

"$BIN/cine_loadgen" --port "$PORT" --pid "$PID" --clients "$CLIENTS" --join 500 --warmup "$WARMUP" \
  --seconds "$REAL" --rate 10 > "$WORK/loadgen.out" 2>&1 &
GEN=$!
sleep $(( WARMUP + 1 ))
BEFORE=$(rss)
SAMPLES="$BEFORE"
SETTLED=
T=$(( WARMUP + 1 ))
while kill -0 "$GEN" 2>/dev/null; do
  sleep 1
  T=$(( T + 1 ))
  kill -0 "$PID" 2>/dev/null || break
  if [ $(( T % SAMPLE )) = 0 ]; then SAMPLES="$SAMPLES $(rss)"; fi
  if [ -z "$SETTLED" ] && [ "$T" -ge "$SETTLE" ]; then SETTLED=$(rss); fi
done
wait "$GEN" || true
GEN=
AFTER=$(rss)
STARTED=$(grep -c "^Playlist: playing" "$WORK/server.log" || true)
echo "soak clients $CLIENTS timescale $TIMESCALE demo_s $DEMO_SECONDS real_s $REAL"
echo "rss_kB before $BEFORE after $AFTER growth $(( AFTER - BEFORE ))"
echo "rss_kB settled ${SETTLED:-?} (at ${SETTLE} s) after $AFTER growth $(( AFTER - ${SETTLED:-$AFTER} ))"
echo "rss_kB samples $SAMPLES"
echo "recordings_started $STARTED skipped $(grep -c '^Skipping' "$WORK/server.log" || true)"
cat "$WORK/loadgen.out"
echo quit >&3
exec 3>&-
wait "$PID" || true
PID=
