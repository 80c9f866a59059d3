#!/bin/bash
# Write-to-play latency of a playback stream at several asked latencies: for each one a private
# daemon in a temporary sandbox (null sink "out" at 48 kHz, the native protocol on the sandbox's
# socket) and tu-latency-probe against it. Prints one table row per latency.
#
# The daemon logs at debug level without rate limit, for one line only: the null sink's "fell N us
# behind, skipping ahead", written when its thread ran later than its latency. Audio queued at
# that moment plays that much later, so the last column tells where a large maximum comes from.
#
# With CARD=1 the sink is module-alsa-sink on the ALSA test card of the tests (the "tutest" PCM,
# built with the tests), which appends every frame it plays to a file at the pace of the clock;
# the probe finds the markers in that file, at the card's position, instead of on the monitor.
#
# usage: bench/latency.sh BUILD_DIR [LATENCY_MS...]   (default latencies: 5 10 21 50)
# Extra probe options can be given in TU_LATENCY_PROBE_ARGS, e.g. "--markers=40 --verbose".
set -eu

if [ $# -lt 1 ] || [ ! -d "$1" ]; then
    echo "usage: $0 BUILD_DIR [LATENCY_MS...]" >&2
    exit 2
fi
B=$(cd "$1" && pwd)
shift
LATENCIES=("$@")
[ ${#LATENCIES[@]} -gt 0 ] || LATENCIES=(5 10 21 50)

DAEMON=$B/src/daemon/ombrix
MODULES=$B/src/modules
PROBE=$B/bench/tu-latency-probe
CARD=${CARD:-0}
TEST_CARD=$B/tests/alsa/fixtures/libasound_module_pcm_tutest.so
NEEDED=("$DAEMON" "$PROBE" "$MODULES/module-native-protocol-unix.so")
if [ "$CARD" = 1 ]; then
    NEEDED+=("$MODULES/module-alsa-sink.so" "$TEST_CARD")
else
    NEEDED+=("$MODULES/module-null-sink.so")
fi
for f in "${NEEDED[@]}"; do
    if [ ! -e "$f" ]; then
        echo "$0: $f is missing; build ombrix, tu_modules and tu-latency-probe (with CARD=1 the tests too) in $B" >&2
        exit 1
    fi
done

R=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-latency-XXXXXX")
DAEMON_PID=
stop_daemon() {
    if [ -n "$DAEMON_PID" ]; then
        kill "$DAEMON_PID" 2>/dev/null || true
        wait "$DAEMON_PID" 2>/dev/null || true
        DAEMON_PID=
    fi
}
cleanup() {
    stop_daemon
    rm -rf "$R"
}
trap cleanup EXIT

mkdir -p "$R/rt"
: > "$R/d.conf"
: > "$R/c.conf"
export HOME=$R XDG_RUNTIME_DIR=$R/rt TUNRA_RUNTIME_PATH=$R/rt TUNRA_STATE_PATH=$R TUNRA_CONFIG_PATH=$R \
    TUNRA_CONFIG=$R/d.conf TUNRA_CLIENTCONFIG=$R/c.conf \
    DBUS_SYSTEM_BUS_ADDRESS=unix:path=$R/nobus DBUS_SESSION_BUS_ADDRESS=unix:path=$R/nobus

SINK_MODULE="module-null-sink sink_name=out rate=48000"
PROBE_ARGS=()
if [ "$CARD" = 1 ]; then
    # The test card as the tests configure it, fixed to what the probe plays, counted as a sound
    # card (timer-based scheduling as on a real one).
    cat > "$R/asound.conf" <<EOF
pcm_type.tutest { lib "$TEST_CARD" }
ctl_type.tutest { lib "$TEST_CARD" }
pcm.tutest { type tutest file "$R/card.raw" formats "S16_LE" rates "48000" channels_min 2 channels_max 2 }
ctl.tutest { type tutest }
EOF
    export ALSA_CONFIG_PATH=/usr/share/alsa/alsa.conf:$R/asound.conf OMBRIX_ALSA_TEST_CARD_PCM=tutest
    SINK_MODULE="module-alsa-sink device=tutest sink_name=out"
    PROBE_ARGS=(--card-file="$R/card.raw")
fi

start_daemon() {
    rm -f "$R/rt/native" "$R/log" "$R/card.raw"
    TUNRA_LOG_NO_RATE_LIMIT=1 "$DAEMON" -n -p "$MODULES" -L "$SINK_MODULE" \
        -L "module-native-protocol-unix" --exit-idle-time=-1 --use-pid-file=no --log-target=file:"$R/log" \
        --log-level=debug 2>/dev/null &
    DAEMON_PID=$!
    for _ in $(seq 100); do
        [ -S "$R/rt/native" ] && return 0
        if ! kill -0 "$DAEMON_PID" 2>/dev/null; then
            break
        fi
        sleep 0.1
    done
    echo "$0: the daemon did not come up; its log:" >&2
    cat "$R/log" >&2 2>/dev/null || true
    return 1
}

if [ "$CARD" = 1 ]; then WHAT="ALSA sink on the test card"; else WHAT="null sink"; fi
echo "Write-to-play latency, $WHAT at 48 kHz, s16le stereo ($(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg))"
echo "tlength/minreq/prebuf: what the server granted; sink: the sink's configured latency; measured: the"
echo "markers' write-to-play time; reported: tu_stream_get_latency() in the answer to a timing update just"
echo "before each marker, as tucat -v prints it; for the marker: that less the time from the answer to the"
echo "marker's write; sink skips: how often the null sink's thread fell behind and skipped ahead (the longest)."
echo
echo "| asked ms | tlength / minreq / prebuf B | sink ms | markers | measured median ms | measured max ms | reported median ms | reported for the marker ms | median/asked | max/asked | underruns | sink skips (longest ms) |"
echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
status=0
for L in "${LATENCIES[@]}"; do
    start_daemon
    # shellcheck disable=SC2086
    if row=$("$PROBE" --latency-msec="$L" --table "${PROBE_ARGS[@]}" ${TU_LATENCY_PROBE_ARGS:-}); then
        stop_daemon
        skips=$(grep -o 'fell [0-9]* us behind, skipping ahead' "$R/log" | awk '
            { n++; if ($2 > m) m = $2 } END { printf "%d (%.1f)", n, m / 1000 }')
        echo "$row $skips |"
    else
        stop_daemon
        echo "| $L | probe failed | | | | | | | | | | |"
        status=1
    fi
done
exit $status
