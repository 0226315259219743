#!/usr/bin/env bash
# Load benchmark over real sockets: starts a server on loopback playing a demo,
# runs the load generator (bench/loadgen.cpp) against it, stops the server.
#
# usage: bench/load.sh [options] [-- loadgen options]
#   --bin DIR        where cinehall and cine_loadgen are (default: build/server)
#   --server NAME    cinehall (default) or q2ded (the stock dedicated server of
#                    ../shared/peers beside the project, or of $CINE_PEERS)
#   --demo FILE      demo of the fixtures to play (default base1-dm-4p-60s-Ranger.dm2;
#                    the fixtures are ../shared/fixtures beside the project, or $CINE_FIXTURES)
#   --clients N --join MS --seconds S --rate HZ --warmup S --timelines T
#                    passed to the load generator (T: the spectators spread
#                    over T timelines, each "back" by a tenth of a second more)
#   --baseline       also measure N bare sendto calls of the average datagram size
#                    per tick to N sockets the generator reads (after the server stopped)
#   --cpus S,L       keep the server (and the baseline's sender) on processor S
#                    and the load generator on processor L: fewer moves between
#                    processors and caches, less spread between runs
#   --web P,E        also P browsers polling /status.json (every 100 ms) and E
#                    holding /events open, on cinehall's web side: a second load
#                    generator process of browsers only (bench/webload.h), so the
#                    spectators' measurement does not share a process with them
#   --smoke          16 clients for 3 s; fails unless all got in and stayed (plays
#                    the sample of $CINE_SAMPLE_DIR when the demo's fixture is missing)
# Every number of a table row comes from one run; the machine may be shared, so
# run a row again when it looks noisy.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=$ROOT/build/server
SERVER=cinehall
DEMO=base1-dm-4p-60s-Ranger.dm2
# The shared directory is beside the project, or beside the directory of
# worktrees it sits in.
SHARED=$ROOT/../shared
[ -d "$SHARED" ] || SHARED=$ROOT/../../shared
FIXTURES=${CINE_FIXTURES:-${CINE_FIXTURES_DEFAULT:-$SHARED/fixtures}}
PEERS=${CINE_PEERS:-${PEERS:-${CINE_PEERS_DEFAULT:-$SHARED/peers}}}
CLIENTS=16 JOIN=500 DURATION=10 RATE=10 WARMUP=2 BASELINE=0 SMOKE=0 CPUS= TIMELINES=1 WEB=
EXTRA=()
while [ $# -gt 0 ]; do
  case $1 in
    --bin) BIN=$2; shift 2 ;;
    --server) SERVER=$2; shift 2 ;;
    --demo) DEMO=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    --join) JOIN=$2; shift 2 ;;
    --seconds) DURATION=$2; shift 2 ;;
    --rate) RATE=$2; shift 2 ;;
    --warmup) WARMUP=$2; shift 2 ;;
    --timelines) TIMELINES=$2; shift 2 ;;
    --baseline) BASELINE=1; shift ;;
    --cpus) CPUS=$2; shift 2 ;;
    --web) WEB=$2; shift 2 ;;
    --smoke) SMOKE=1; CLIENTS=16; DURATION=3; WARMUP=1; shift ;;
    --) shift; EXTRA=("$@"); break ;;
    *) sed -n 2,26p "$0"; exit 2 ;;
  esac
done

MAPS=$FIXTURES/maps DEMOS=$FIXTURES/demos MAP=base1.bsp
if [ "$SMOKE" = 1 ] && [ "$SERVER" = cinehall ] && [ ! -f "$DEMOS/$DEMO" ] && [ -n "${CINE_SAMPLE_DIR:-}" ]; then
  echo "smoke: $DEMOS/$DEMO not found (set CINE_FIXTURES=DIR): playing the sample of $CINE_SAMPLE_DIR"
  MAPS=$CINE_SAMPLE_DIR/baseq2/maps DEMOS=$CINE_SAMPLE_DIR/baseq2/demos MAP=sample.bsp DEMO=sample.dm2
fi
for f in "$MAPS/$MAP" "$DEMOS/$DEMO"; do
  [ -f "$f" ] || { echo "$f not found (set CINE_FIXTURES=DIR to the directory of the fixtures)"; exit 2; }
done

WORK=$(mktemp -d /tmp/cine_load_XXXXXX)
PID=
WEBPID=
cleanup() {
  [ -n "$WEBPID" ] && kill "$WEBPID" 2>/dev/null && wait "$WEBPID" 2>/dev/null || true
  [ -n "$PID" ] && kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# Starts the server on a random port and waits until its socket is bound; a
# port that turns out to be taken is tried again with another.
start_server() {
  PORT=$(( 30000 + RANDOM % 20000 ))
  case $SERVER in
    cinehall)
      mkdir -p "$WORK/baseq2/maps" "$WORK/baseq2/demos"
      ln -sf "$MAPS/$MAP" "$WORK/baseq2/maps/$MAP"
      ln -sf "$DEMOS/$DEMO" "$WORK/baseq2/demos/$DEMO"
      "$BIN/cinehall" +set basedir "$WORK" +set port "$PORT" +set maxclients 256 +set http_maxconn 1024 +map "$DEMO" \
        < /dev/null > "$WORK/server.log" 2>&1 &
      PID=$!
      ;;
    q2ded)
      mkdir -p "$WORK/q2/baseq2/maps" "$WORK/q2/baseq2/demos"
      [ -x "$PEERS/run-q2ded.sh" ] || { echo "the stock server is not in $PEERS (set CINE_PEERS=DIR)"; exit 2; }
      cp "$MAPS/$MAP" "$WORK/q2/baseq2/maps/"
      cp "$DEMOS/$DEMO" "$WORK/q2/baseq2/demos/"
      "$PEERS/run-q2ded.sh" "$WORK/q2" +set port "$PORT" +set maxclients 256 +map "$DEMO"
      PID=$(cat "$WORK/q2/server.pid")
      ;;
    *) echo "unknown server $SERVER"; exit 2 ;;
  esac
  for _ in $(seq 300); do
    kill -0 "$PID" 2>/dev/null || return 1
    # cinehall says when its own socket is open: another process may hold
    # the port (a test client's socket on a busy machine), and /proc/net/udp
    # cannot tell whose it is.
    if [ "$SERVER" = cinehall ]; then
      grep -q "Unable to open socket" "$WORK/server.log" 2>/dev/null && return 1
      bound=$(grep -c "^Listening on .* port $PORT (UDP)" "$WORK/server.log" 2>/dev/null || true)
    else
      bound=$(grep -ci ":$(printf '%04X' "$PORT") " /proc/net/udp || true)
    fi
    if [ "${bound:-0}" -gt 0 ]; then
      # With browsers, the web side must have the same port number over TCP.
      [ -z "$WEB" ] && return 0
      grep -q "Web: serving" "$WORK/server.log" 2>/dev/null && return 0
      grep -q "Web: unable" "$WORK/server.log" 2>/dev/null && return 1
    fi
    sleep 0.05
  done
  return 1
}
for attempt in 1 2 3; do
  start_server && break
  kill "$PID" 2>/dev/null || true
  PID=
  [ "$attempt" = 3 ] && { echo "the server did not start"; exit 1; }
done
[ "$SERVER" = q2ded ] && EXTRA+=(--chktbl "$PEERS/chktbl.bin")
if [ -n "$WEB" ]; then
  # The browsers come first and stay a second past the measurement.
  "$BIN/cine_loadgen" --port "$PORT" --clients 0 --join 0 --warmup 0 \
    --seconds "$(echo "$JOIN $WARMUP $DURATION" | awk '{print $1 / 1000 + $2 + $3 + 2}')" \
    --web-port "$PORT" --web-poll "${WEB%,*}" --web-events "${WEB#*,}" > "$WORK/web.log" 2>&1 &
  WEBPID=$!
  sleep 1
fi
PIN=()
if [ -n "$CPUS" ]; then
  taskset -a -p -c "${CPUS%,*}" "$PID" > /dev/null
  PIN=(taskset -c "${CPUS#*,}")
fi

OUT=$("${PIN[@]}" "$BIN/cine_loadgen" --port "$PORT" --pid "$PID" --clients "$CLIENTS" --join "$JOIN" \
  --seconds "$DURATION" --warmup "$WARMUP" --rate "$RATE" --timelines "$TIMELINES" "${EXTRA[@]}")
echo "server $SERVER demo $DEMO"
echo "$OUT"
if [ -n "$WEB" ]; then
  wait "$WEBPID" || true
  grep "^web " "$WORK/web.log" || echo "web: the browsers reported nothing"
fi
if [ "$SERVER" = cinehall ]; then
  grep -c overflowed "$WORK/server.log" | sed 's/^/overflowed_lines /' || true
fi
if [ "$BASELINE" = 1 ]; then
  # The server goes first: it would keep sending to the old clients' ports
  # (which the baseline's sockets may reuse) and take CPU beside it.
  kill "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  PID=
  SIZE=$(echo "$OUT" | sed -n 's/.*avg_datagram_B \([0-9]*\).*/\1/p')
  SENDER=()
  [ -n "$CPUS" ] && SENDER=(--sender-cpu "${CPUS%,*}")
  "${PIN[@]}" "$BIN/cine_loadgen" --baseline "${SIZE:-200}" --clients "$CLIENTS" --seconds "$DURATION" \
    --warmup "$WARMUP" "${SENDER[@]}"
fi
if [ "$SMOKE" = 1 ]; then
  echo "$OUT" | grep -q "^got_in $CLIENTS stayed $CLIENTS never_in 0" || { echo "smoke: not all got in and stayed"; exit 1; }
  echo "$OUT" | grep -q "^oversize 0 parse_errors 0" || { echo "smoke: oversize or unreadable datagrams"; exit 1; }
fi
