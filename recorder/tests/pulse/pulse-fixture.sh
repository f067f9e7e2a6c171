#!/usr/bin/env bash
# A private PulseAudio daemon for manual runs, the same as pulse_fixture.hpp:
# null sink "speakers" (default sink), null sink "micsink" with the remap source "mic" over its
# monitor (default source). Everything lives in the given folder.
#
#   pulse-fixture.sh start DIR   starts the daemon; prints the variables a client needs
#   pulse-fixture.sh env DIR     prints those variables again (for `eval`)
#   pulse-fixture.sh stop DIR    stops the daemon by its pid
#
# As root the daemon only warns that it is not meant to run as root and serves all the same.
set -euo pipefail

cmd="${1:?start, env or stop}"
dir="$(mkdir -p "${2:?folder}" && cd "$2" && pwd)"

client_env() {
  echo "export XDG_RUNTIME_DIR='$dir/runtime' HOME='$dir/home' XDG_CONFIG_HOME='$dir/home/.config'"
  echo "unset PULSE_SERVER PULSE_COOKIE"
}

case "$cmd" in
  start)
    mkdir -p "$dir/runtime" "$dir/home/.config"
    chmod 700 "$dir/runtime"
    echo "load-module module-native-protocol-unix auth-anonymous=1" > "$dir/daemon.pa"
    eval "$(client_env)"
    pulseaudio -n --daemonize=no --exit-idle-time=-1 --disallow-exit --use-pid-file=no \
      --high-priority=no --realtime=no --no-cpu-limit --log-target=stderr \
      -F "$dir/daemon.pa" < /dev/null > "$dir/daemon.log" 2>&1 &
    echo $! > "$dir/daemon.pid"
    for _ in $(seq 200); do
      pactl info > /dev/null 2>&1 && break
      kill -0 "$(cat "$dir/daemon.pid")" 2> /dev/null || { cat "$dir/daemon.log" >&2; exit 1; }
      sleep 0.05
    done
    pactl info > /dev/null
    pactl load-module module-null-sink sink_name=speakers sink_properties=device.description=Speakers > /dev/null
    pactl load-module module-null-sink sink_name=micsink sink_properties=device.description=MicWire > /dev/null
    pactl load-module module-remap-source source_name=mic master=micsink.monitor \
      source_properties=device.description=TestMic > "$dir/mic.module"
    # A null sink with no low-latency listener renders in 2 s blocks, so a stream joining it waits
    # up to 2 s for data; these listeners keep both sinks rendering in 20 ms blocks.
    for sink in speakers micsink; do
      pacat --record --raw --latency-msec=20 --device="$sink.monitor" < /dev/null > /dev/null 2>&1 &
      echo $! >> "$dir/keepers.pid"
    done
    sleep 2.2
    pactl set-default-sink speakers
    pactl set-default-source mic
    client_env
    ;;
  env)
    client_env
    ;;
  stop)
    if [ -f "$dir/keepers.pid" ]; then
      kill $(cat "$dir/keepers.pid") 2> /dev/null || true
      rm -f "$dir/keepers.pid"
    fi
    if [ -f "$dir/daemon.pid" ]; then
      pid="$(cat "$dir/daemon.pid")"
      kill "$pid" 2> /dev/null || true
      for _ in $(seq 100); do kill -0 "$pid" 2> /dev/null || break; sleep 0.05; done
      kill -9 "$pid" 2> /dev/null || true
      rm -f "$dir/daemon.pid"
    fi
    ;;
  *)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac
