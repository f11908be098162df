#!/usr/bin/env bash
# Runs a command with a private PulseAudio daemon that has one null sink ("test_sink", 48 kHz
# stereo). Works as root and without D-Bus; the daemon is stopped afterwards.
set -euo pipefail
run=$(mktemp -d /tmp/morvane-pulse.XXXXXX)
export PULSE_RUNTIME_PATH=$run/pulse PULSE_STATE_PATH=$run/pulse-state
export HOME=${HOME:-$run}
mkdir -p "$PULSE_RUNTIME_PATH" "$PULSE_STATE_PATH"
pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
  --load="module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1" \
  --load="module-null-sink sink_name=test_sink rate=48000 channels=2 norewinds=1" \
  --log-target=file:"$run/pulse.log" >/dev/null 2>&1 &
pid=$!
export PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native
cleanup() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT
for _ in $(seq 1 200); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.05
done
pactl info >/dev/null
"$@"
