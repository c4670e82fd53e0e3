#!/usr/bin/env bash
# Starts the system services some tests talk to, where this machine can run
# them. A service that cannot start is reported; its tests then skip.
#
# Sound: the PulseAudio tests start a private daemon of their own when the
# pulseaudio program is installed. This script also starts one shared daemon
# with a loopback device and a microphone for trying the app by hand on a
# machine without a desktop session (CI runs as root with none):
#   PULSE_SERVER=unix:/tmp/mirola-test-pulse/native build/Sources/mirola --list
set -u

start_sound() {
    local dir=/tmp/mirola-test-pulse
    if ! command -v pulseaudio >/dev/null 2>&1; then
        echo "test-services: pulseaudio is not installed; PulseAudio tests skip" >&2
        return 0
    fi
    if PULSE_SERVER=unix:$dir/native pactl info >/dev/null 2>&1; then
        echo "test-services: sound server already answers on unix:$dir/native"
        return 0
    fi
    mkdir -p "$dir" && chmod 700 "$dir"
    cat >"$dir/pa.conf" <<CONF
load-module module-null-sink sink_name=mirola_loop sink_properties=device.description=BlackHole_2ch
load-module module-null-source source_name=mirola_desk_mic description=Desk_Microphone
load-module module-native-protocol-unix auth-anonymous=1 socket=$dir/native
CONF
    XDG_RUNTIME_DIR=$dir HOME=$dir pulseaudio -n -F "$dir/pa.conf" --daemonize=yes --exit-idle-time=-1 \
        --disable-shm=yes --log-target=file:"$dir/log" >/dev/null 2>&1
    for _ in $(seq 1 50); do
        if [ -S "$dir/native" ]; then
            echo "test-services: sound server on unix:$dir/native"
            return 0
        fi
        sleep 0.1
    done
    echo "test-services: the sound server did not start (see $dir/log); PulseAudio tests skip" >&2
}

# Network advert: the system message bus and the Avahi daemon, so the advert
# test can browse what the command server publishes. CI runs as root with no
# init system, so both are started by hand here.
start_avahi() {
    if ! command -v avahi-daemon >/dev/null 2>&1 || ! command -v dbus-daemon >/dev/null 2>&1; then
        echo "test-services: avahi-daemon or dbus-daemon is not installed; the advert test skips" >&2
        return 0
    fi
    if avahi-daemon -c >/dev/null 2>&1; then
        echo "test-services: Avahi daemon already running"
        return 0
    fi
    if [ "$(id -u)" -ne 0 ]; then
        echo "test-services: starting the system bus and Avahi needs root; the advert test skips" >&2
        return 0
    fi
    if ! dbus-send --system --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetId >/dev/null 2>&1; then
        mkdir -p /run/dbus
        rm -f /run/dbus/pid  # left by a bus of an earlier boot; it would stop this one
        if ! dbus-daemon --system --fork >/dev/null 2>&1; then
            echo "test-services: the system bus did not start; the advert test skips" >&2
            return 0
        fi
    fi
    avahi-daemon --daemonize >/dev/null 2>&1 || avahi-daemon --daemonize --no-chroot >/dev/null 2>&1
    for _ in $(seq 1 50); do
        if avahi-daemon -c >/dev/null 2>&1; then
            echo "test-services: Avahi daemon running"
            return 0
        fi
        sleep 0.1
    done
    echo "test-services: the Avahi daemon did not start; the advert test skips" >&2
}

# Video and sound on PipeWire: a PipeWire daemon with its session manager
# (WirePlumber) and its PulseAudio server (pipewire-pulse) on a session bus
# of its own, so "Mirola Camera", "Mirola Portrait" and "Mirola Mic" can be
# read by hand as a desktop program would:
#   PIPEWIRE_RUNTIME_DIR=/tmp/mirola-test-pipewire build/CameraExtension/mirola-camera
#   PIPEWIRE_RUNTIME_DIR=/tmp/mirola-test-pipewire gst-launch-1.0 pipewiresrc target-object="Mirola Camera" ! ...
#   PULSE_SERVER=unix:/tmp/mirola-test-pipewire/pulse/native PIPEWIRE_RUNTIME_DIR=/tmp/mirola-test-pipewire \
#     build/Sources/mirola --list
# The PipeWire tests start a private set of their own (tests/Support/
# PrivatePipeWire.h, with its PulseAudio server where a test asks), as the
# sound tests do.
start_pipewire() {
    local dir=/tmp/mirola-test-pipewire
    for p in pipewire wireplumber dbus-daemon; do
        if ! command -v $p >/dev/null 2>&1; then
            echo "test-services: $p is not installed; PipeWire tests skip" >&2
            return 0
        fi
    done
    if PIPEWIRE_RUNTIME_DIR=$dir pw-cli info 0 >/dev/null 2>&1; then
        echo "test-services: PipeWire already answers in $dir"
        local env=(env XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir" HOME="$dir" DISABLE_RTKIT=1
                   DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
        start_pipewire_pulse "$dir" "${env[@]}"
        return 0
    fi
    mkdir -p "$dir" && chmod 700 "$dir"
    local env=(env XDG_RUNTIME_DIR="$dir" PIPEWIRE_RUNTIME_DIR="$dir" HOME="$dir" DISABLE_RTKIT=1
               DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus")
    [ -S "$dir/bus" ] || dbus-daemon --session --fork --address="unix:path=$dir/bus" >/dev/null 2>&1
    "${env[@]}" setsid pipewire >"$dir/pipewire.log" 2>&1 &
    for _ in $(seq 1 50); do
        [ -S "$dir/pipewire-0" ] && break
        sleep 0.1
    done
    "${env[@]}" setsid wireplumber >"$dir/wireplumber.log" 2>&1 &
    if ! [ -S "$dir/pipewire-0" ]; then
        echo "test-services: PipeWire did not start (see $dir/pipewire.log); PipeWire tests start their own" >&2
        return 0
    fi
    echo "test-services: PipeWire and WirePlumber in $dir"
    start_pipewire_pulse "$dir" "${env[@]}"
}

# PipeWire's PulseAudio server on that daemon: the sound server of a desktop
# whose PipeWire plays and records for PulseAudio programs.
start_pipewire_pulse() {
    local dir=$1
    shift
    if ! command -v pipewire-pulse >/dev/null 2>&1; then
        echo "test-services: pipewire-pulse is not installed; the tests on PipeWire's PulseAudio server skip" >&2
        return 0
    fi
    if PULSE_SERVER=unix:$dir/pulse/native pactl info >/dev/null 2>&1; then
        echo "test-services: PipeWire's PulseAudio server already answers on unix:$dir/pulse/native"
        return 0
    fi
    "$@" setsid pipewire-pulse >"$dir/pipewire-pulse.log" 2>&1 &
    for _ in $(seq 1 50); do
        if [ -S "$dir/pulse/native" ]; then
            echo "test-services: PipeWire's PulseAudio server on unix:$dir/pulse/native"
            return 0
        fi
        sleep 0.1
    done
    echo "test-services: pipewire-pulse did not start (see $dir/pipewire-pulse.log)" >&2
}

start_sound
start_avahi || true
start_pipewire || true
true
