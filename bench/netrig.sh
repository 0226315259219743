#!/usr/bin/env bash
# Loss and delay rig: a server and a crowd of stock-paced clients (the load
# generator) in two network namespaces joined by a veth pair, so that what is
# done to the link touches nothing else on the machine. Loss: nftables rules
# in the clients' namespace drop that share of UDP datagrams each way (random,
# independent). Delay: the load generator holds every datagram each way
# (order kept; this kernel has no netem qdisc). Needs root (ip, nft).
#
# usage: bench/netrig.sh [options]
#   --server NAME     cinehall (default) or q2ded (the stock server of ../shared/peers, or $PEERS)
#   --demo FILE       recording of the fixtures (default base1-dm-4p-60s-Ranger.dm2)
#   --clients N       (default 64)  --join MS (default 500)  --seconds S (default 30)
#   --loss PCT        each way (default 0)
#   --delay MS --jitter MS   each way (default 0 0)
#   --stock N         instead of the crowd: N runs of one stock client (headless), each
#                     reporting its time from "Connecting" to its first frame
#   --bin DIR         where cinehall and cine_loadgen are (default build/server)
#   --cinehall FILE   another cinehall to run (an older build, to compare)
# Prints the load generator's report (join_ms median / p90 / worst among them).
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=$ROOT/build/server
SHARED=$ROOT/../shared
[ -d "$SHARED" ] || SHARED=$ROOT/../../shared
FIXTURES=${CINE_FIXTURES:-$SHARED/fixtures}
PEERS=${PEERS:-$SHARED/peers}
SERVER=cinehall DEMO=base1-dm-4p-60s-Ranger.dm2
CLIENTS=64 JOIN=500 DURATION=30 LOSS=0 DELAY=0 JITTER=0 STOCK=0 CINEHALL=
while [ $# -gt 0 ]; do
  case $1 in
    --server) SERVER=$2; shift 2 ;;
    --demo) DEMO=$2; shift 2 ;;
    --clients) CLIENTS=$2; shift 2 ;;
    --join) JOIN=$2; shift 2 ;;
    --seconds) DURATION=$2; shift 2 ;;
    --loss) LOSS=$2; shift 2 ;;
    --delay) DELAY=$2; shift 2 ;;
    --jitter) JITTER=$2; shift 2 ;;
    --stock) STOCK=$2; shift 2 ;;
    --bin) BIN=$2; shift 2 ;;
    --cinehall) CINEHALL=$2; shift 2 ;;
    *) sed -n 2,21p "$0"; exit 2 ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "netrig: needs root (network namespaces)"; exit 2; }

TAG=$(( $$ % 10000 ))
NS_S=cine_s$TAG NS_C=cine_c$TAG
NET=10.$(( 100 + TAG % 100 )).$(( TAG / 100 % 250 ))
SRV_IP=$NET.1 CLI_IP=$NET.2
WORK=$(mktemp -d /tmp/cine_rig_XXXXXX)
chmod 755 "$WORK"
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  ip netns pids "$NS_S" 2>/dev/null | xargs -r kill 2>/dev/null || true
  ip netns pids "$NS_C" 2>/dev/null | xargs -r kill 2>/dev/null || true
  sleep 0.2
  ip netns del "$NS_S" 2>/dev/null || true
  ip netns del "$NS_C" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

ip netns add "$NS_S"
ip netns add "$NS_C"
ip link add "rs$TAG" type veth peer name "rc$TAG"
ip link set "rs$TAG" netns "$NS_S"
ip link set "rc$TAG" netns "$NS_C"
ip -n "$NS_S" addr add "$SRV_IP/24" dev "rs$TAG"
ip -n "$NS_C" addr add "$CLI_IP/24" dev "rc$TAG"
for ns in "$NS_S" "$NS_C"; do ip -n "$ns" link set lo up; done
ip -n "$NS_S" link set "rs$TAG" up
ip -n "$NS_C" link set "rc$TAG" up
if [ "$LOSS" != 0 ]; then
  ip netns exec "$NS_C" nft -f - <<EOF
table inet rig {
  chain in { type filter hook input priority 0; meta l4proto udp numgen random mod 100 < $LOSS drop; }
  chain out { type filter hook output priority 0; meta l4proto udp numgen random mod 100 < $LOSS drop; }
}
EOF
fi

PORT=27910
case $SERVER in
  cinehall)
    mkdir -p "$WORK/baseq2/maps" "$WORK/baseq2/demos"
    ln -sf "$FIXTURES/maps/base1.bsp" "$WORK/baseq2/maps/base1.bsp"
    ln -sf "$FIXTURES/demos/$DEMO" "$WORK/baseq2/demos/$DEMO"
    ip netns exec "$NS_S" "${CINEHALL:-$BIN/cinehall}" +set basedir "$WORK" +set port $PORT +set maxclients 256 +set loop 1 \
      +map "$DEMO" < /dev/null > "$WORK/server.log" 2>&1 &
    PID=$!
    ;;
  q2ded)
    mkdir -p "$WORK/q2/baseq2/maps" "$WORK/q2/baseq2/demos"
    cp "$FIXTURES/maps/base1.bsp" "$WORK/q2/baseq2/maps/"
    cp "$FIXTURES/demos/$DEMO" "$WORK/q2/baseq2/demos/"
    ip netns exec "$NS_S" "$PEERS/run-q2ded.sh" "$WORK/q2" +set port $PORT +set maxclients 256 +map "$DEMO"
    PID=$(cat "$WORK/q2/server.pid")
    ;;
  *) echo "unknown server $SERVER"; exit 2 ;;
esac
sleep 1
kill -0 "$PID" 2>/dev/null || { echo "the server did not start"; cat "$WORK"/server.log "$WORK"/q2/server.log 2>/dev/null; exit 1; }

echo "server $SERVER demo $DEMO loss ${LOSS}% each way, delay ${DELAY}±${JITTER} ms each way"
if [ "$STOCK" -gt 0 ]; then
  [ "$DELAY" = 0 ] && [ "$JITTER" = 0 ] || echo "(the stock client runs without the delay: only loss applies to it)"
  for k in $(seq "$STOCK"); do
    C=$WORK/client$k
    PEER_MAP="$FIXTURES/maps/base1.bsp" ip netns exec "$NS_C" "$PEERS/run-client.sh" "$C" "$SRV_IP:$PORT" 25 \
      +set showpackets 1 > /dev/null 2>&1 || true
    awk -v k="$k" '/Connecting to/ && !t0 {t0=$1} /precache/ {p=1} p && /recv/ && !done {printf "stock client %d: first frame after %.2f s\n", k, $1-t0; done=1}
      END {if (!done) printf "stock client %d: no frame within the run\n", k}' "$C/client.log"
  done
  exit 0
fi
EXTRA=()
[ "$SERVER" = q2ded ] && EXTRA+=(--chktbl "$PEERS/chktbl.bin")
ip netns exec "$NS_C" "$BIN/cine_loadgen" --host "$SRV_IP" --port $PORT --pid "$PID" --clients "$CLIENTS" \
  --join "$JOIN" --seconds "$DURATION" --warmup 2 --delay-ms "$DELAY" --jitter-ms "$JITTER" "${EXTRA[@]}"
