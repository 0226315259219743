#!/usr/bin/env bash
# Records a real deathmatch: the stock dedicated server of the peers (stock
# game module, deathmatch, cheats on so the bots can arm themselves) on a map
# of the fixtures, with scripted players (bench/matchbots.cpp) running,
# shooting and fragging. Writes into OUT:
#   NAME.dm2          the server's own recording (serverrecord)
#   NAME.events       the prints the first bot got, each with its server frame
#   clients/*.dm2     what each bot received, as client recordings
#   server.log        the stock server's console (its obituaries among it)
#
# usage: bench/match.sh OUT [--bots N] [--seconds S] [--map NAME] [--name NAME] [--seed N] [--bin DIR]
#                         [--respawn-wait S]   (bots stay down up to S seconds after each death)
# Runs the stock server as user nobody (the peers' script), which needs root.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BIN=$ROOT/build/server
SHARED=$ROOT/../shared
[ -d "$SHARED" ] || SHARED=$ROOT/../../shared
FIXTURES=${CINE_FIXTURES:-$SHARED/fixtures}
PEERS=${PEERS:-$SHARED/peers}
[ $# -ge 1 ] || { sed -n 2,13p "$0"; exit 2; }
OUT=$1; shift
BOTS=4 SECONDS_=75 MAP=base1 NAME=match SEED=1 WAIT=0
while [ $# -gt 0 ]; do
  case $1 in
    --bots) BOTS=$2; shift 2 ;;
    --seconds) SECONDS_=$2; shift 2 ;;
    --map) MAP=$2; shift 2 ;;
    --name) NAME=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    --bin) BIN=$2; shift 2 ;;
    --respawn-wait) WAIT=$2; shift 2 ;;
    *) sed -n 2,13p "$0"; exit 2 ;;
  esac
done
[ -x "$PEERS/q2ded/q2ded" ] || { echo "no stock server in $PEERS"; exit 1; }
[ -f "$FIXTURES/maps/$MAP.bsp" ] || { echo "no map $MAP in $FIXTURES/maps"; exit 1; }

WORK=$(mktemp -d /tmp/cine_match_XXXXXX)
PID=
cleanup() {
  [ -n "$PID" ] && kill "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/q2/baseq2/maps" "$OUT/clients"
cp "$FIXTURES/maps/$MAP.bsp" "$WORK/q2/baseq2/maps/"
PORT=$(( 30000 + RANDOM % 20000 ))
"$PEERS/run-q2ded.sh" "$WORK/q2" +set port "$PORT" +set deathmatch 1 +set cheats 1 +set maxclients 16 \
  +set timelimit 0 +set fraglimit 0 +set rcon_password matchbots +map "$MAP"
PID=$(cat "$WORK/q2/server.pid")
for _ in $(seq 100); do
  grep -qi ":$(printf '%04X' "$PORT") " /proc/net/udp && break
  sleep 0.05
done
sleep 1
"$BIN/cine_matchbots" --port "$PORT" --bots "$BOTS" --seconds "$SECONDS_" --chktbl "$PEERS/chktbl.bin" \
  --rcon matchbots --serverrecord "$NAME" --events "$OUT/$NAME.events" --client-demos "$OUT/clients" --seed "$SEED" --respawn-wait "$WAIT"
sleep 0.5
kill "$PID" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
PID=
cp "$WORK/q2/baseq2/demos/$NAME.dm2" "$OUT/$NAME.dm2"
cp "$WORK/q2/server.log" "$OUT/server.log"
echo "$OUT/$NAME.dm2: $(stat -c %s "$OUT/$NAME.dm2") bytes, $(grep -c . "$OUT/$NAME.events") prints"
