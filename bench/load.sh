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
#   --procs P        run P load generators sharing the clients and one measurement
#                    window (default: one per 512 clients); their figures are summed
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
CLIENTS=16 JOIN=500 DURATION=10 RATE=10 WARMUP=2 BASELINE=0 SMOKE=0 CPUS= TIMELINES=1 PROCS= WEB=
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
    --procs) PROCS=$2; shift 2 ;;
    --web) WEB=$2; shift 2 ;;
    --smoke) SMOKE=1; CLIENTS=16; DURATION=3; WARMUP=1; shift ;;
    --) shift; EXTRA=("$@"); break ;;
    *) sed -n 2,28p "$0"; exit 2 ;;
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

[ -n "$PROCS" ] || PROCS=$(( (CLIENTS + 511) / 512 ))
SLOTS=$(( CLIENTS > 256 ? CLIENTS : 256 ))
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
      "$BIN/cinehall" +set basedir "$WORK" +set port "$PORT" +set maxclients "$SLOTS" +set http_maxconn 1024 +map "$DEMO" \
        < /dev/null > "$WORK/server.log" 2>&1 &
      PID=$!
      ;;
    q2ded)
      mkdir -p "$WORK/q2/baseq2/maps" "$WORK/q2/baseq2/demos"
      [ -x "$PEERS/run-q2ded.sh" ] || { echo "the stock server is not in $PEERS (set CINE_PEERS=DIR)"; exit 2; }
      cp "$MAPS/$MAP" "$WORK/q2/baseq2/maps/"
      cp "$DEMOS/$DEMO" "$WORK/q2/baseq2/demos/"
      "$PEERS/run-q2ded.sh" "$WORK/q2" +set port "$PORT" +set maxclients "$SLOTS" +map "$DEMO"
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

# The generators share the clients, the join spread and the window: all
# start from one point of the system's monotonic clock.
T0=$(( $("$BIN/cine_loadgen" --clock) + 300000 ))
GENS=()
for k in $(seq 0 $(( PROCS - 1 ))); do
  n=$(( CLIENTS / PROCS + (k < CLIENTS % PROCS ? 1 : 0) ))
  "${PIN[@]}" "$BIN/cine_loadgen" --port "$PORT" --pid "$PID" --clients "$n" --join "$JOIN" \
    --seconds "$DURATION" --warmup "$WARMUP" --rate "$RATE" --t0 "$T0" --qport-base $(( 1000 + k * 8000 )) \
    --timelines "$TIMELINES" "${EXTRA[@]}" > "$WORK/gen$k.txt" &
  GENS+=($!)
done
wait "${GENS[@]}"
echo "server $SERVER demo $DEMO"
if [ "$PROCS" = 1 ]; then
  OUT=$(cat "$WORK/gen0.txt")
else
  # Counts summed, the worst of the minima and maxima, the server's CPU of the
  # (shared) window over all the datagrams the generators counted.
  OUT=$(awk '
    /^clients/ { clients += $2; join = $4; rate = $6; win = $8 }
    /^got_in/ { got += $2; stayed += $4; never += $6; full += $8 }
    /^frames_per_s/ { if (mn == "" || $3 < mn) mn = $3; if ($7 > gap) gap = $7 }
    /^oversize/ { over += $2; perr += $4 }
    /^kernel_drops/ { if ($3 > sdrop) sdrop = $3; cdrop += $5 }
    /^server_cpu_s/ { if ($2 > cpu) cpu = $2; dg += substr($5, 2) }
    /^server_rss_MB/ { rss = $2 }
    /^loadgen_cpu_s/ { gcpu += $2 }
    /^join_ms/ { if ($3 > jmed) jmed = $3; if ($7 > jworst) jworst = $7 }
    END {
      printf "clients %d join_ms %d rate_hz %d window_s %s (%d generators)\n", clients, join, rate, win, n_gen
      printf "got_in %d stayed %d never_in %d full_rate %d\n", got, stayed, never, full
      printf "frames_per_s min %s  max_gap_ms %d\n", mn, gap
      printf "oversize %d parse_errors %d\n", over, perr
      printf "join_ms median (worst of the generators) %d worst %d\n", jmed, jworst
      printf "kernel_drops server_socket %d client_sockets %d\n", sdrop, cdrop
      printf "server_cpu_s %.3f  per_client_packet_us %.2f  (%d datagrams to clients)\n", cpu, dg ? cpu * 1e6 / dg : 0, dg
      printf "server_rss_MB %s\nloadgen_cpu_s %.3f\n", rss, gcpu
    }' n_gen="$PROCS" "$WORK"/gen*.txt)
fi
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
  SIZE=$(sed -n 's/.*avg_datagram_B \([0-9]*\).*/\1/p' "$WORK"/gen*.txt | awk '{ s += $1; n++ } END { if (n) printf "%d", s / n }')
  SENDER=()
  [ -n "$CPUS" ] && SENDER=(--sender-cpu "${CPUS%,*}")
  "${PIN[@]}" "$BIN/cine_loadgen" --baseline "${SIZE:-200}" --clients "$CLIENTS" --seconds "$DURATION" \
    --warmup "$WARMUP" "${SENDER[@]}"
fi
if [ "$SMOKE" = 1 ]; then
  echo "$OUT" | grep -q "^got_in $CLIENTS stayed $CLIENTS never_in 0" || { echo "smoke: not all got in and stayed"; exit 1; }
  echo "$OUT" | grep -q "^oversize 0 parse_errors 0" || { echo "smoke: oversize or unreadable datagrams"; exit 1; }
fi
