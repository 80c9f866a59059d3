#!/usr/bin/env bash
# The daemon's resident memory: idle, with N playing streams (32 by default) and after they have
# all left, and the memory per stream. RSS counts the pages of the players' shared-memory segments
# that the daemon has mapped; those are the players' memory, there once however many processes map
# them, so the daemon's own part (RSS without them) is shown too, and the memory per stream is
# (own with N - own idle) / N.
#
#   bench/daemon-memory.sh [BUILD_DIR] [N]      # BUILD_DIR defaults to build/bench-release
#
# The daemon runs in a temporary sandbox (home, runtime, state and configuration of its own, no
# reachable bus) with a 48 kHz stereo S16 null sink and the native UNIX listener. The players are
# tucat processes playing /dev/zero raw in eight formats and eight rates, mono and stereo, so
# that most streams are converted and resampled. RSS is VmRSS of /proc/<pid>/status, with its
# parts (anonymous memory, mapped files, shared memory: the pool and the clients' segments the
# daemon has mapped). "with N" is read after the players have played for SETTLE seconds (8 by
# default); "after" a second after the daemon has freed every stream and client (the players are
# killed).
set -euo pipefail
cd "$(dirname "$0")/.."
B=${1:-build/bench-release}
N=${2:-32}
SETTLE=${SETTLE:-8}
B=$(cd "$B" && pwd)

R=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-memory-XXXXXX")
daemon=
players=()
cleanup() {
  for p in "${players[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  if [ -n "$daemon" ]; then kill "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true; fi
  rm -rf "$R"
}
trap cleanup EXIT

mkdir -p "$R/home" "$R/runtime" "$R/state"
: >"$R/daemon.conf"
: >"$R/client.conf"
export HOME=$R/home XDG_RUNTIME_DIR=$R/runtime TUNRA_RUNTIME_PATH=$R/runtime TUNRA_STATE_PATH=$R/state \
  TUNRA_CONFIG_PATH=$R/home TUNRA_CONFIG=$R/daemon.conf TUNRA_CLIENTCONFIG=$R/client.conf \
  DBUS_SESSION_BUS_ADDRESS=unix:path=$R/no-bus DBUS_SYSTEM_BUS_ADDRESS=unix:path=$R/no-bus LD_BIND_NOW=1 TMPDIR=$R

"$B/src/daemon/ombrix" -n --log-target="file:$R/log" --log-level=info --exit-idle-time=-1 --use-pid-file=no \
  -p "$B/src/modules" -L "module-null-sink sink_name=out format=s16le rate=48000 channels=2" \
  -L "module-native-protocol-unix" 2>"$R/err" &
daemon=$!

wait_log() { # text count
  for _ in $(seq 3000); do
    local n
    n=$(grep -c -- "$1" "$R/log" 2>/dev/null || true)
    [ "${n:-0}" -ge "$2" ] && return 0
    kill -0 "$daemon" 2>/dev/null || { cat "$R/log" "$R/err" >&2; exit 1; }
    sleep 0.02
  done
  echo "timed out waiting for \"$1\"" >&2
  exit 1
}
rss() { awk '/^VmRSS/{r=$2} /^RssAnon/{a=$2} /^RssFile/{f=$2} /^RssShmem/{s=$2}
             END{printf "%d KiB (anon %d, file %d, shmem %d)", r, a, f, s}' "/proc/$daemon/status"; }
rss_kib() { awk '/^VmRSS/{print $2}' "/proc/$daemon/status"; }
# Resident KiB of the players' segments mapped by the daemon.
clients_kib() { awk '/^[0-9a-f]+-[0-9a-f]+ /{c=($6 ~ /^\/dev\/shm\/tunra-shm-/)} /^Rss:/{if(c)k+=$2} END{print k+0}' \
  "/proc/$daemon/smaps"; }
own_kib() { echo $(($(rss_kib) - $(clients_kib))); }
show() { echo "$(rss); own $(own_kib) KiB, players' segments $(clients_kib) KiB"; }

wait_log "Daemon startup complete." 1
sleep 1
idle=$(own_kib)
echo "idle:           $(show)"

formats=(s16le float32le s32le u8 s24le float32le s16le s16be)
rates=(44100 48000 22050 96000 32000 11025 88200 8000)
for i in $(seq 0 $((N - 1))); do
  "$B/src/tools/tucat" --raw --format="${formats[$((i % 8))]}" --rate="${rates[$(((i / 2) % 8))]}" \
    --channels=$((1 + i % 2)) -d out /dev/zero 2>"$R/player-$i.err" &
  players+=($!)
  disown $!
done
wait_log "Created input" "$N"
sleep "$SETTLE"
with=$(own_kib)
echo "with $N streams: $(show)"

for p in "${players[@]}"; do kill -9 "$p" 2>/dev/null || true; done
players=()
wait_log "Freeing input" "$N"
wait_log "Freed [0-9]* \"tucat\"" "$N"
sleep 1
echo "after:          $(show)"
echo "per stream:     $(((with - idle) / N)) KiB"
