#!/usr/bin/env bash
# A private PulseAudio server for tests: its own runtime folder, a null sink as the default output, a
# pipe source as the default input, the native protocol and nothing that needs hardware.
#
#   pulse-test-server.sh start [DIR]   starts it; prints the environment the tests need
#                                      (PULSE_SERVER, PULSE_RUNTIME_PATH, the sink, source and FIFO)
#   pulse-test-server.sh stop DIR      stops the server started in DIR and removes DIR
#
# DIR defaults to a new folder from mktemp. Works as root: the server runs as a per-user instance
# (--system=false), and root's refusal is only a warning there. With TOVRA_PULSE_TEST_OWNER set to a
# process id, the server is stopped once that process ends, so a test that crashes leaves no server.
set -euo pipefail

readonly sinkName=tovra_test_sink
readonly sourceName=tovra_test_source
readonly rate=48000

usage() { echo "usage: $0 start [DIR] | stop DIR" >&2; exit 2; }

start() {
  command -v pulseaudio >/dev/null || { echo "pulseaudio is not installed" >&2; exit 3; }
  local dir=${1:-}
  if [ -z "$dir" ]; then dir=$(mktemp -d "${TMPDIR:-/tmp}/tovra-pulse.XXXXXX"); fi
  mkdir -p "$dir/runtime" "$dir/state" "$dir/home"
  chmod 700 "$dir" "$dir/runtime"
  local socket="$dir/runtime/native"
  local fifo="$dir/source.fifo"
  rm -f -- "$fifo" "$socket"  # left behind by a server that was killed
  # Everything the server would read from or write to the user's folders points into DIR.
  env -u PULSE_SERVER -u DISPLAY HOME="$dir/home" XDG_RUNTIME_DIR="$dir/runtime" \
    PULSE_RUNTIME_PATH="$dir/runtime" PULSE_STATE_PATH="$dir/state" XDG_CONFIG_HOME="$dir/home/.config" \
    pulseaudio --daemonize=no --system=false -n --exit-idle-time=-1 --disallow-exit=true \
      --use-pid-file=false --realtime=false --high-priority=false --log-target=stderr \
      --load="module-native-protocol-unix socket=$socket auth-anonymous=1" \
      --load="module-null-sink sink_name=$sinkName rate=$rate channels=2" \
      --load="module-pipe-source source_name=$sourceName file=$fifo format=float32le rate=$rate channels=1" \
      >"$dir/server.log" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$dir/server.pid"
  if [ -n "${TOVRA_PULSE_TEST_OWNER:-}" ]; then
    # Its command line names the folder, so stop can tell it from a process that got its id later.
    bash -c 'tail --pid="$1" -f /dev/null; "$2" stop "$3"' pulse-test-watcher "$TOVRA_PULSE_TEST_OWNER" \
      "$(readlink -f "$0")" "$dir" >/dev/null 2>&1 </dev/null &
    echo "$!" >"$dir/watcher.pid"
  fi
  # Ready once the socket answers; give up after ten seconds.
  local i
  for i in $(seq 100); do
    if PULSE_SERVER="unix:$socket" pactl info >/dev/null 2>&1; then break; fi
    if ! kill -0 "$pid" 2>/dev/null; then cat "$dir/server.log" >&2; exit 1; fi
    sleep 0.1
  done
  PULSE_SERVER="unix:$socket" pactl set-default-sink "$sinkName"
  PULSE_SERVER="unix:$socket" pactl set-default-source "$sourceName"
  echo "PULSE_SERVER=unix:$socket"
  echo "PULSE_RUNTIME_PATH=$dir/runtime"
  echo "TOVRA_PULSE_TEST_DIR=$dir"
  echo "TOVRA_PULSE_TEST_PID=$pid"
  echo "TOVRA_PULSE_TEST_SINK=$sinkName"
  echo "TOVRA_PULSE_TEST_SOURCE=$sourceName"
  echo "TOVRA_PULSE_TEST_FIFO=$fifo"
}

stop() {
  local dir=${1:-}
  [ -n "$dir" ] && [ -f "$dir/server.pid" ] || usage
  local pid watcher
  if [ -f "$dir/watcher.pid" ]; then
    watcher=$(cat "$dir/watcher.pid")
    # Only our own watcher: a process id may have been handed out again.
    # Its tail ends by itself once the owner does.
    if [ "$watcher" != "$$" ] && [ "$watcher" != "${PPID:-}" ] && grep -qa "$dir" "/proc/$watcher/cmdline" 2>/dev/null; then
      kill "$watcher" 2>/dev/null || true
    fi
  fi
  pid=$(cat "$dir/server.pid")
  # Only a server of this folder: a process id may have been handed out again.
  if kill -0 "$pid" 2>/dev/null && grep -qa "$dir" "/proc/$pid/cmdline" 2>/dev/null; then
    kill "$pid"
    local i
    for i in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -rf -- "$dir"
}

case "${1:-}" in
  start) start "${2:-}" ;;
  stop) stop "${2:-}" ;;
  *) usage ;;
esac
