#!/usr/bin/env bash
# HTTP edges benchmark: one origin (nginx on loopback serving a recording that
# cine_demowriter writes in real time, as a server recording a match does),
# several cinehall edges following it from its URL with `live 1`, and a load
# generator with N spectators on each edge. Reported per edge: who got in and
# stayed, frames/s, the longest gap, bytes/s per spectator and the edge's CPU;
# then the origin's bytes sent against the sum of the spectators' bytes.
#
# usage: bench/edges.sh [--bin DIR] [--edges E] [--clients N] [--seconds S]
#                       [--join MS] [--demo FILE] [--delay D] [--cache]
#   --cache   the edges go through the README's caching proxy (one nginx
#             process serves both) instead of asking the origin directly
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=$ROOT/build/server
SHARED=$ROOT/../shared
[ -d "$SHARED" ] || SHARED=$ROOT/../../shared
FIXTURES=${CINE_FIXTURES:-${CINE_FIXTURES_DEFAULT:-$SHARED/fixtures}}
EDGES=4 CLIENTS=256 DURATION=30 JOIN=2000 WARMUP=3 DELAY=2 CACHE=0
DEMO=base1-dm-4p-60s-Ranger.dm2
while [ $# -gt 0 ]; do
  case $1 in
    --bin) BIN=$2; shift 2 ;;
    --edges) EDGES=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    --seconds) DURATION=$2; shift 2 ;;
    --join) JOIN=$2; shift 2 ;;
    --demo) DEMO=$2; shift 2 ;;
    --delay) DELAY=$2; shift 2 ;;
    --cache) CACHE=1; shift ;;
    *) sed -n 2,13p "$0"; exit 2 ;;
  esac
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$NGINX" ] || { echo "nginx is not installed (scripts/deps.sh)"; exit 1; }

WORK=$(mktemp -d /tmp/cine_edges_XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/www" "$WORK/tmp" "$WORK/cache" "$WORK/baseq2/maps"
ln -sf "$FIXTURES/maps/base1.bsp" "$WORK/baseq2/maps/base1.bsp"

ORIGIN_PORT=$(( 20000 + RANDOM % 20000 ))
CACHE_PORT=$(( ORIGIN_PORT + 1 ))
CACHE_CONF=
if [ "$CACHE" = 1 ]; then
  CACHE_CONF="
  proxy_cache_path $WORK/cache keys_zone=q2demos:10m max_size=2g inactive=30m;
  server {
    listen 127.0.0.1:$CACHE_PORT;
    location / {
      proxy_pass http://127.0.0.1:$ORIGIN_PORT;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      slice 64k;
      proxy_cache q2demos;
      proxy_cache_key \$uri\$slice_range;
      proxy_set_header Range \$slice_range;
      proxy_cache_valid 200 206 1s;
      proxy_cache_lock on;
      proxy_cache_use_stale updating;
    }
  }"
fi
cat > "$WORK/nginx.conf" <<EOF
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 1024; }
http {
  default_type application/octet-stream;
  log_format bytes '\$server_port \$status \$bytes_sent \$body_bytes_sent';
  access_log $WORK/access.log bytes;
  client_body_temp_path $WORK/tmp/body; proxy_temp_path $WORK/tmp/proxy;
  fastcgi_temp_path $WORK/tmp/fcgi; uwsgi_temp_path $WORK/tmp/uwsgi; scgi_temp_path $WORK/tmp/scgi;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$ORIGIN_PORT; root $WORK/www; }
  $CACHE_CONF
}
EOF
"$NGINX" -p "$WORK" -c "$WORK/nginx.conf" -e "$WORK/error.log" -g "daemon off; master_process off;" &
PIDS+=($!)
"$BIN/cine_demowriter" "$FIXTURES/demos/$DEMO" "$WORK/www/match.dm2" --start 20 &
PIDS+=($!)
sleep 0.5
URL_PORT=$ORIGIN_PORT
[ "$CACHE" = 1 ] && URL_PORT=$CACHE_PORT

EDGE_PORTS=()
EDGE_PIDS=()
for e in $(seq "$EDGES"); do
  port=$(( 40000 + RANDOM % 20000 ))
  "$BIN/cinehall" +set basedir "$WORK" +set port "$port" +set maxclients "$CLIENTS" +set live 1 \
    +set delay "$DELAY" +set live_timeout 20 +set hostname "edge $e" \
    +map "http://127.0.0.1:$URL_PORT/match.dm2" < /dev/null > "$WORK/edge$e.log" 2>&1 &
  EDGE_PIDS+=($!)
  PIDS+=($!)
  EDGE_PORTS+=("$port")
done
for e in $(seq "$EDGES"); do
  for _ in $(seq 100); do
    grep -q "Live: following" "$WORK/edge$e.log" && break
    sleep 0.1
  done
  grep -q "Live: following" "$WORK/edge$e.log" || { echo "edge $e did not start"; cat "$WORK/edge$e.log"; exit 1; }
done

T0=$(date +%s.%N)
LINES0=$(wc -l < "$WORK/access.log")
GEN=()
for e in $(seq "$EDGES"); do
  i=$((e - 1))
  "$BIN/cine_loadgen" --port "${EDGE_PORTS[$i]}" --pid "${EDGE_PIDS[$i]}" --clients "$CLIENTS" --join "$JOIN" \
    --seconds "$DURATION" --warmup "$WARMUP" > "$WORK/gen$e.out" 2>&1 &
  GEN+=($!)
done
for g in "${GEN[@]}"; do wait "$g" || true; done
T1=$(date +%s.%N)

echo "demo $DEMO edges $EDGES clients $CLIENTS each, delay $DELAY, $([ "$CACHE" = 1 ] && echo "through the cache" || echo "straight from the origin")"
total_bps=0
for e in $(seq "$EDGES"); do
  out=$WORK/gen$e.out
  echo "edge $e: $(grep '^got_in' "$out" | cut -d' ' -f1-4) | $(grep '^frames_per_s' "$out") | $(grep '^server_cpu_s' "$out" | cut -d' ' -f1-5)"
  bps=$(sed -n 's/.*bytes_per_s \([0-9]*\).*/\1/p' "$out")
  got=$(sed -n 's/^got_in \([0-9]*\).*/\1/p' "$out")
  total_bps=$(( total_bps + ${bps:-0} * ${got:-0} ))
  grep -h "HTTP:" "$WORK/edge$e.log" | head -3 || true
done
# What the origin sent while the spectators were measured (headers included),
# and, behind the cache, what the cache sent the edges.
origin_bytes=$(tail -n +"$((LINES0 + 1))" "$WORK/access.log" | awk -v p="$ORIGIN_PORT" '$1 == p {s += $3} END {print s + 0}')
cache_bytes=$(tail -n +"$((LINES0 + 1))" "$WORK/access.log" | awk -v p="$CACHE_PORT" '$1 == p {s += $3} END {print s + 0}')
origin_reqs=$(tail -n +"$((LINES0 + 1))" "$WORK/access.log" | awk -v p="$ORIGIN_PORT" '$1 == p {n++} END {print n + 0}')
origin_body=$(tail -n +"$((LINES0 + 1))" "$WORK/access.log" | awk -v p="$ORIGIN_PORT" '$1 == p {s += $4} END {print s + 0}')
awk -v ob="$origin_bytes" -v obody="$origin_body" -v cb="$cache_bytes" -v n="$origin_reqs" -v t0="$T0" -v t1="$T1" -v sb="$total_bps" \
    -v cache="$CACHE" 'BEGIN {
  s = t1 - t0; o = ob / s
  printf "origin: %d requests, %.0f bytes/s sent (%.0f of them the recording); spectators: %d bytes/s received in all, %.1f times as much\n", n, o, obody / s, sb, (o > 0 ? sb / o : 0)
  if (cache == 1) printf "cache: %.0f bytes/s sent to the edges\n", cb / s
}'
exit 0
