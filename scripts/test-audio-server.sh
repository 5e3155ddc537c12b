#!/usr/bin/env bash
# A private, headless PulseAudio server for the sink tests, with a cable and decoys.
#   scripts/test-audio-server.sh start DIR      start it; prints PULSE_SERVER=... on stdout
#   scripts/test-audio-server.sh stop DIR       stop what start started (by PID)
#   scripts/test-audio-server.sh cable-down DIR unload the cable sink (decoys stay)
#   scripts/test-audio-server.sh cable-up DIR   load the cable sink again
# DIR becomes the server's XDG_RUNTIME_DIR; the server listens on DIR/pulse/native.
# Sinks, in the server's order: "Speakers", "cable input" (both must never be chosen),
# then "CABLE Input (test)" with the sink name "cable", whose monitor is "cable.monitor".
set -euo pipefail
action=${1:?usage: test-audio-server.sh start|stop|cable-down|cable-up DIR}
dir=$(realpath -m "${2:?usage: test-audio-server.sh start|stop|cable-down|cable-up DIR}")
export XDG_RUNTIME_DIR="$dir"
export PULSE_SERVER="unix:$dir/pulse/native"
# Never let a client start a server of its own, nor read a user's settings.
export PULSE_CLIENTCONFIG=/dev/null HOME="$dir"

null_sink() {  # sink_name description [extra args]
  local name=$1 description=$2
  shift 2
  pactl load-module module-null-sink sink_name="$name" rate=48000 format=float32le channels=2 \
    "sink_properties='device.description=\"$description\"'" "$@" >/dev/null
}

# A stream that starts on an idle null sink stalls for a second or two under Wine
# (the sink's clock stands still at first); a stream of zeros keeps the cable running.
# Runs a program in the background with nothing inherited beyond stdio: a caller's
# descriptors (a test's lock, ctest's pipes) must not live on in it.
detached() {
  (
    for fd in /proc/$BASHPID/fd/*; do
      fd=${fd##*/}
      [ "$fd" -gt 2 ] && eval "exec $fd>&-"
    done
    exec setsid "$@" </dev/null >/dev/null 2>&1
  ) &
}

keepalive_start() {
  detached pacat -p -d cable --latency-msec=10 --raw --format=float32le --rate=48000 --channels=2 /dev/zero
  echo $! >"$dir/keepalive.pid"
}

keepalive_stop() {
  if [ -f "$dir/keepalive.pid" ]; then
    kill "$(cat "$dir/keepalive.pid")" 2>/dev/null || true
    rm -f "$dir/keepalive.pid"
  fi
}

cable_module() {
  pactl list short modules | awk '$2 == "module-null-sink" && $3 ~ /(^| )sink_name=cable( |$)/ { print $1 }'
}

cable_up() {
  null_sink cable "CABLE Input (test)"
  keepalive_start
  # The sink's clock needs a moment of running before a Wine stream keeps pace.
  sleep 2
}

cable_down() {
  keepalive_stop
  local module
  for module in $(cable_module); do
    pactl unload-module "$module"
  done
}

case "$action" in
  start)
    if [ -f "$dir/pulse/pid" ] && kill -0 "$(cat "$dir/pulse/pid")" 2>/dev/null; then
      echo "[audio] a test server already runs in $dir" >&2
      echo "PULSE_SERVER=$PULSE_SERVER"
      exit 0
    fi
    mkdir -p "$dir"
    chmod 700 "$dir"
    detached pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n --use-pid-file=yes \
      --load="module-native-protocol-unix auth-anonymous=1" --log-target="file:$dir/pulseaudio.log"
    for _ in $(seq 100); do
      pactl info >/dev/null 2>&1 && break
      sleep 0.05
    done
    pactl info >/dev/null 2>&1 || { echo "[audio] ERROR: the test server did not start; see $dir/pulseaudio.log" >&2; exit 1; }
    null_sink speakers "Speakers"
    null_sink decoy "cable input"
    cable_up
    echo "[audio] test server ready in $dir" >&2
    echo "PULSE_SERVER=$PULSE_SERVER"
    ;;
  stop)
    keepalive_stop
    if [ -f "$dir/pulse/pid" ]; then
      pid=$(cat "$dir/pulse/pid")
      kill "$pid" 2>/dev/null || true
      for _ in $(seq 100); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
      done
    fi
    ;;
  cable-down) cable_down ;;
  cable-up) cable_up ;;
  *)
    echo "usage: test-audio-server.sh start|stop|cable-down|cable-up DIR" >&2
    exit 2
    ;;
esac
