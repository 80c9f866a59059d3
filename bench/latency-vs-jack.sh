#!/usr/bin/env bash
# CPU use, wake-ups and underruns of our daemon and of JACK2 (jackd, dummy driver) serving the same
# number of playback clients at the same latency, with no load of ours ("idle"; the last column shows
# the machine's load average, other work included) and with every other core busy ("loaded").
#
#   bench/latency-vs-jack.sh BUILD_DIR [SECONDS] [CLIENTS]     # 60 s windows, 8 clients by default
#
# Needs jackd2 (apt-get install -y --no-install-recommends jackd2). Environment knobs:
#   PERIODS="1024 512"   latencies as frames at 48 kHz (21.3 ms and 10.7 ms)
#   LOADS="idle loaded"  "loaded" runs nproc-1 busy loops at normal priority for the whole phase
#   JACK_REALTIME=1      let jackd use SCHED_FIFO as it does by default (see below)
#   UNDERRUNS=0          run our clients without -v: no underrun count, no 50 ms timing query
#
# Each configuration starts a fresh server, CLIENTS players, lets them settle for 2 s and measures
# over SECONDS:
# - CPU: utime + stime of /proc/<pid>/stat (all threads), in % of one core, for the server and for
#   the clients summed; "total" is the two added up.
# - Wake-ups: voluntary + nonvoluntary context switches of every thread (/proc/<pid>/task/*/status)
#   per second, for the server and for the clients summed.
# - Underruns, ours: "Stream underrun." lines printed by the players (tucat -v), one per underflow
#   notification the daemon sends when a stream runs dry. The daemon logs nothing about a stream
#   running dry, at info or at debug level, so the count has to come from the clients; -v also makes
#   each player ask for the stream's timing every 50 ms, which costs both sides a little.
# - Underruns, JACK: "JackEngine::XRun: client = ... was not finished" lines of jackd (a client's
#   output missing from a cycle); "late" counts "JackTimedDriver::Process XRun" lines (the driver's
#   cycle itself started late). Ours has no equivalent of "late" to report.
#
# Ours: the daemon in a private sandbox (home, runtime, state and configuration of its own, no
# reachable bus), a 48 kHz stereo S16 null sink and the native UNIX listener; players are
# `tucat --raw --format=s16le --rate=48000 --channels=2 --latency=BYTES -d out /dev/zero`, the
# latency in bytes being exactly PERIOD frames (no conversion, no resampling).
# JACK: `jackd -r -n benchPID -d dummy -r 48000 -p PERIOD -w PERIOD_USEC` and jack_simple_client
# players (a sine on two ports, connected to system:playback_*). The null sink gets no realtime
# scheduling, only the nice level the daemon gives itself (-11 when allowed); jackd runs without
# realtime at that same nice level, so both servers compete the same way. With JACK_REALTIME=1 jackd
# and its clients' process threads run SCHED_FIFO instead (where permitted).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [SECONDS] [CLIENTS]" >&2; exit 2; }
B=$(cd "$1" && pwd)
SECS=${2:-60}
CLIENTS=${3:-8}
PERIODS=${PERIODS:-1024 512}
LOADS=${LOADS:-idle loaded}
JACK_REALTIME=${JACK_REALTIME:-0}
UNDERRUNS=${UNDERRUNS:-1}
RATE=48000
SETTLE=2
[[ $SECS =~ ^[1-9][0-9]*$ && $CLIENTS =~ ^[1-9][0-9]*$ ]] || { echo "SECONDS and CLIENTS are positive integers" >&2; exit 2; }
HZ=$(getconf CLK_TCK)

die() { echo "latency-vs-jack: $*" >&2; exit 1; }
for t in "$B/src/daemon/ombrix" "$B/src/tools/tucat"; do [ -x "$t" ] || die "$t not built"; done
for t in jackd jack_lsp jack_simple_client; do command -v "$t" >/dev/null || die "$t not found (install jackd2)"; done

R=$(mktemp -d "${TMPDIR:-/tmp}/ombrix-vs-jack-XXXXXX")
JACK_NAME=bench$$
# JACK keeps its sockets, semaphores, segments, a registry and a metadata database in /dev/shm;
# the registry and the database (which any JACK client creates) stay after the server has gone.
# What was not there before is removed at the end, unless a jackd is running.
jack_files() { find /dev/shm -maxdepth 1 -name 'jack[-_]*' 2>/dev/null | sort; }
jack_before=$(jack_files)

server=
clients=()
loaders=()

# Sends TERM to the given processes, waits up to 5 s for them to go, then KILLs what is left.
stop() {
  [ $# -gt 0 ] || return 0
  local p left
  for p in "$@"; do kill "$p" 2>/dev/null || true; done
  for _ in $(seq 100); do
    left=0
    for p in "$@"; do kill -0 "$p" 2>/dev/null && left=1; done
    [ $left = 0 ] && return 0
    sleep 0.05
  done
  for p in "$@"; do kill -9 "$p" 2>/dev/null || true; done
}
stop_config() {
  stop "${clients[@]}"
  clients=()
  if [ -n "$server" ]; then stop "$server"; server=; fi
}
cleanup() {
  stop_config
  stop "${loaders[@]}"
  loaders=()
  rm -rf "$R"
  if ! pgrep -x jackd >/dev/null; then
    comm -13 <(echo "$jack_before") <(jack_files) | while read -r f; do rm -rf "$f"; done
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$R/home" "$R/runtime" "$R/state"
: >"$R/daemon.conf"
: >"$R/client.conf"
export HOME=$R/home XDG_RUNTIME_DIR=$R/runtime TUNRA_RUNTIME_PATH=$R/runtime TUNRA_STATE_PATH=$R/state \
  TUNRA_CONFIG_PATH=$R/home TUNRA_CONFIG=$R/daemon.conf TUNRA_CLIENTCONFIG=$R/client.conf \
  DBUS_SESSION_BUS_ADDRESS=unix:path=$R/no-bus DBUS_SYSTEM_BUS_ADDRESS=unix:path=$R/no-bus \
  JACK_DEFAULT_SERVER=$JACK_NAME JACK_NO_START_SERVER=1

# Context switches of every thread of the given processes.
switches() {
  local p
  for p in "$@"; do cat /proc/"$p"/task/*/status 2>/dev/null || true; done |
    awk '/^(non)?voluntary_ctxt_switches:/{s+=$2} END{print s+0}'
}
# utime + stime of the given processes, in clock ticks.
ticks() {
  local p
  for p in "$@"; do cat /proc/"$p"/stat 2>/dev/null || true; done |
    awk '{sub(/^.*\) /, ""); s+=$12+$13} END{print s+0}'
}
now() { date +%s.%N; }
count() { # PATTERN FILE...: occurrences of PATTERN in the files
  cat "${@:2}" 2>/dev/null | tr '\r' '\n' | grep -c -- "$1" || true
}
alive() { # all of the given processes still running?
  local p
  for p in "$@"; do kill -0 "$p" 2>/dev/null || return 1; done
}
wait_for() { # SECONDS DESCRIPTION COMMAND...: polls COMMAND until it succeeds
  local limit=$1 what=$2 i
  shift 2
  for i in $(seq $((limit * 20))); do
    "$@" && return 0
    [ -n "$server" ] && ! kill -0 "$server" 2>/dev/null && return 1
    sleep 0.05
  done
  echo "latency-vs-jack: timed out waiting for $what" >&2
  return 1
}

our_nice=0
log=$R/ours.log
log_has() { [ "$(count "$1" "$log")" -ge "$2" ]; } # TEXT N: the daemon logged TEXT N times
start_ours() { # PERIOD
  local period=$1 i
  rm -f "$log" "$R"/player-*.err
  "$B/src/daemon/ombrix" -n --exit-idle-time=-1 --use-pid-file=no -p "$B/src/modules" \
    -L "module-null-sink sink_name=out format=s16le rate=$RATE channels=2" -L module-native-protocol-unix \
    --log-target="file:$log" --log-level=info 2>"$R/ours.err" &
  server=$!
  disown $!
  wait_for 20 "the daemon to start" log_has "Daemon startup complete." 1 ||
    { cat "$log" "$R/ours.err" >&2; die "the daemon did not start"; }
  our_nice=$(awk '{sub(/^.*\) /, ""); print $17}' /proc/"$server"/stat)
  local v=()
  [ "$UNDERRUNS" = 1 ] && v=(-v)
  for i in $(seq "$CLIENTS"); do
    "$B/src/tools/tucat" "${v[@]}" --raw --format=s16le --rate=$RATE --channels=2 --latency=$((period * 4)) \
      -d out /dev/zero 2>"$R/player-$i.err" &
    clients+=($!)
    disown $!
  done
  wait_for 30 "$CLIENTS streams on the daemon" log_has "Created input" "$CLIENTS" ||
    { tail -n 20 "$log" "$R"/player-*.err >&2; die "our players did not all connect"; }
  alive "${clients[@]}" || { tail -n 5 "$R"/player-*.err >&2; die "a player exited"; }
}
underruns_ours() {
  if [ "$UNDERRUNS" = 1 ]; then count "Stream underrun" "$R"/player-*.err; else echo -; fi
}
late_ours() { echo -; }

start_jack() { # PERIOD
  local period=$1 i out=$R/jackd.out rt=(-r) pre=(nice -n "$our_nice")
  [ "$JACK_REALTIME" = 1 ] && { rt=(); pre=(); }
  rm -f "$out" "$R"/jack-client-*.out
  "${pre[@]}" jackd "${rt[@]}" -n "$JACK_NAME" -d dummy -r $RATE -p "$period" \
    -w $(((period * 1000000 + RATE / 2) / RATE)) >"$out" 2>&1 &
  server=$!
  disown $!
  wait_for 20 "jackd to start" jack_up || { cat "$out" >&2; die "jackd did not start"; }
  for i in $(seq "$CLIENTS"); do
    jack_simple_client "jc$i" >"$R/jack-client-$i.out" 2>&1 &
    clients+=($!)
    disown $!
  done
  wait_for 30 "$CLIENTS JACK clients connected" jack_connected "$CLIENTS" ||
    { jack_lsp -c >&2 || true; tail -n 5 "$out" "$R"/jack-client-*.out >&2; die "the JACK clients did not all connect"; }
  alive "${clients[@]}" || { tail -n 5 "$R"/jack-client-*.out >&2; die "a JACK client exited"; }
}
jack_up() { jack_lsp system:playback_1 2>/dev/null | grep -q '^system:playback_1$'; }
jack_connected() { # N: N clients feed both playback ports
  local l r
  l=$(jack_lsp -c system:playback_1 2>/dev/null | grep -c '^[[:space:]]\+jc[0-9]*:output1$' || true)
  r=$(jack_lsp -c system:playback_2 2>/dev/null | grep -c '^[[:space:]]\+jc[0-9]*:output2$' || true)
  [ "$l" -ge "$1" ] && [ "$r" -ge "$1" ]
}
underruns_jack() { count "JackEngine::XRun" "$R/jackd.out"; }
late_jack() { count "JackTimedDriver::Process XRun" "$R/jackd.out"; }

declare -A res
printf '| load | latency | server | server CPU %% | clients CPU %% | total CPU %% | server wake-ups/s | clients wake-ups/s | underruns | late | load avg |\n'
printf '| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n'

measure() { # LOAD PERIOD ours|jack
  local load=$1 period=$2 kind=$3 ms
  ms=$(awk -v p="$period" -v r=$RATE 'BEGIN{printf "%.1f ms", p * 1000 / r}')
  "start_$kind" "$period"
  sleep "$SETTLE"
  local t0 st0 ct0 sw0 cw0 u0 l0 t1 st1 ct1 sw1 cw1 u1 l1
  t0=$(now); st0=$(ticks "$server"); ct0=$(ticks "${clients[@]}")
  sw0=$(switches "$server"); cw0=$(switches "${clients[@]}")
  u0=$("underruns_$kind"); l0=$("late_$kind")
  sleep "$SECS"
  t1=$(now); st1=$(ticks "$server"); ct1=$(ticks "${clients[@]}")
  sw1=$(switches "$server"); cw1=$(switches "${clients[@]}")
  u1=$("underruns_$kind"); l1=$("late_$kind")
  local note=""
  alive "$server" || die "the $kind server died during the measurement"
  local gone=0 p
  for p in "${clients[@]}"; do kill -0 "$p" 2>/dev/null || gone=$((gone + 1)); done
  [ $gone = 0 ] || note=" ($gone of $CLIENTS clients gone)"
  if [ "$kind" = jack ] && ! jack_connected "$CLIENTS"; then note="$note (clients disconnected)"; fi
  local row
  row=$(awk -v t="$t1" -v t0="$t0" -v hz="$HZ" -v st="$((st1 - st0))" -v ct="$((ct1 - ct0))" \
    -v sw="$((sw1 - sw0))" -v cw="$((cw1 - cw0))" 'BEGIN{
      d = t - t0
      printf "%.2f %.2f %.2f %.0f %.0f", st * 100 / hz / d, ct * 100 / hz / d, (st + ct) * 100 / hz / d, sw / d, cw / d }')
  local u l
  if [ "$u0" = - ]; then u=-; else u=$((u1 - u0)); fi
  if [ "$l0" = - ]; then l=-; else l=$((l1 - l0)); fi
  res["$load/$period/$kind"]="$row $u"
  local name=ours
  [ "$kind" = jack ] && name=JACK
  # shellcheck disable=SC2086
  set -- $row
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s%s | %s | %s |\n' "$load" "$ms" "$name" "$1" "$2" "$3" "$4" "$5" \
    "$u" "$note" "$l" "$(cut -d' ' -f1 /proc/loadavg)"
  stop_config
}

for load in $LOADS; do
  case $load in
    idle) ;;
    loaded)
      for _ in $(seq $(($(nproc) - 1))); do
        sh -c 'while :; do :; done' &
        loaders+=($!)
        disown $!
      done
      sleep 1
      ;;
    *) die "unknown load \"$load\" (idle or loaded)" ;;
  esac
  for period in $PERIODS; do
    measure "$load" "$period" ours
    measure "$load" "$period" jack
  done
  stop "${loaders[@]}"
  loaders=()
done

echo
echo "ours/JACK:"
echo
printf '| load | latency | server CPU | clients CPU | total CPU | server wake-ups | clients wake-ups | underruns, ours and JACK |\n'
printf '| --- | --- | --- | --- | --- | --- | --- | --- |\n'
for load in $LOADS; do
  for period in $PERIODS; do
    # shellcheck disable=SC2086
    set -- ${res["$load/$period/ours"]} ${res["$load/$period/jack"]}
    awk -v load="$load" -v p="$period" -v r=$RATE -v a="$1 $2 $3 $4 $5" -v b="$7 $8 $9 ${10} ${11}" \
      -v u="$6 and ${12}" 'BEGIN{
        split(a, x, " "); split(b, y, " ")
        printf "| %s | %.1f ms |", load, p * 1000 / r
        for (i = 1; i <= 5; i++) printf " %s |", (y[i] > 0 ? sprintf("%.2f", x[i] / y[i]) : "-")
        printf " %s |\n", u }'
  done
done
