#!/usr/bin/env bash
# Installs the Debian 12 packages Mirola needs and takes nothing away from
# the machine: apt's own simulation is asked first, and a list whose install
# would remove or replace a package is not installed (apt is then also told
# --no-remove).
#
#   packaging/install-packages.sh app    the app's packages (./run)
#   packaging/install-packages.sh test   those and the tests' (./run test, ./run sanitize)
#   ... --simulate [--admindir DIR]      only say what would be done, against the
#                                        package state in DIR/status (another
#                                        machine's dpkg status file) when given
#
# Sound: the app speaks to whichever PulseAudio server the desktop runs,
# PulseAudio's own or PipeWire's (pipewire-pulse), and does not pick one for
# the user. Where one is installed, no other is added for the app; on a
# machine with none, PipeWire's is set up with WirePlumber, as Debian 12's
# GNOME desktop has it (not its pipewire-audio package, which conflicts with
# the pulseaudio program the tests start). The tests start private servers of
# both kinds; the second server the test packages add keeps its user units
# disabled, so a desktop keeps its own server at the next login, and one
# whose install would remove a package (pulseaudio beside GNOME's
# pipewire-audio) is left out: its tests skip.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
    echo "usage: packaging/install-packages.sh app|test [--simulate [--admindir DIR]]" >&2
    exit 2
}

mode='' simulate=0 admindir=''
while [ $# -gt 0 ]; do
    case $1 in
        app|test) mode=$1 ;;
        --simulate) simulate=1 ;;
        --admindir) [ $# -gt 1 ] || usage; admindir=$2; simulate=1; shift ;;
        *) usage ;;
    esac
    shift
done
[ -n "$mode" ] || usage

dpkg_opts=() apt_opts=()
if [ -n "$admindir" ]; then
    # Another machine's state; apt's caches of it stay beside it.
    mkdir -p "$admindir/cache/archives/partial"
    [ -e "$admindir/extended_states" ] || : >"$admindir/extended_states"
    dpkg_opts=(--admindir="$admindir")
    apt_opts=(-o "Dir::State::status=$admindir/status" -o "Dir::State::extended_states=$admindir/extended_states"
              -o "Dir::Cache=$admindir/cache")
fi

say() { echo "packages: $*"; }
fail() { echo "packages: $*" >&2; exit 1; }
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

installed() { [ "$(dpkg-query "${dpkg_opts[@]}" -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
listed() { grep -v '^[[:space:]]*#' "$@" | tr -s '[:space:]' ' '; }
missing_of() { for p in "$@"; do installed "$p" || echo "$p"; done; }

# apt's answer to installing "$@" without doing it: sets `removed` to what it
# would remove; fails on any other refusal (a package unknown, a conflict
# apt cannot solve).
removed=
simulate_install() {
    local out
    if ! out=$(LC_ALL=C apt-get -s "${apt_opts[@]}" install --no-install-recommends "$@" 2>&1); then
        echo "$out" | grep -E '^(E:|W:| )' >&2 || true
        fail "apt cannot install: $*"
    fi
    removed=$(echo "$out" | awk '/^Remv /{print $2}' | tr '\n' ' ' | sed 's/ $//')
}

servers="pulseaudio pipewire-pulse"
units_of() { echo "$1.socket $1.service"; }

# The desktop's own sound server: what is installed before this run.
own_servers=
for s in $servers; do installed "$s" && own_servers+=" $s"; done
own_servers=${own_servers# }

app_wanted=$(listed packaging/debian-packages.txt)
setting_up=
if [ -z "$own_servers" ]; then
    # A server may run without its package (built by hand); it is the user's.
    runtime=${XDG_RUNTIME_DIR:-/run/user/$(id -u)}
    if [ "$simulate" -eq 0 ] && { [ -n "${PULSE_SERVER:-}" ] || [ -S "$runtime/pulse/native" ]; }; then
        say "a sound server runs here without a package of Debian's; none is added"
    else
        setting_up=pipewire-pulse
        app_wanted+=" $setting_up"
    fi
fi
test_wanted=
[ "$mode" = test ] && test_wanted=$(listed packaging/debian-test-packages.txt)

# shellcheck disable=SC2086  # the lists are words
must=$(missing_of $app_wanted | tr '\n' ' ')
optional=
for p in $test_wanted; do
    case " $app_wanted " in *" $p "*) continue ;; esac
    installed "$p" || optional+=" $p"
done
must=${must% } optional=${optional# }
if [ -z "$must" ] && [ -z "$optional" ]; then
    say "everything needed is installed"
    exit 0
fi
if [ "$simulate" -eq 0 ]; then
    as_root apt-get update -qq
fi

# shellcheck disable=SC2086
simulate_install $must
if [ -n "$removed" ]; then
    fail "installing $must would remove $removed; nothing was installed, since Mirola takes nothing away from this machine (see which of these conflicts with what it has)"
fi
# Each test-only package whose install would remove one is left out.
kept=
if [ -n "$optional" ]; then
    # shellcheck disable=SC2086
    simulate_install $must $optional
    if [ -z "$removed" ]; then
        kept=$optional
    else
        for p in $optional; do
            # shellcheck disable=SC2086
            simulate_install $must $kept $p
            if [ -n "$removed" ]; then
                case " $servers " in
                    *" $p "*) say "left out $p: installing it would remove $removed; the tests on that sound server skip" ;;
                    *) say "left out $p: installing it would remove $removed; the tests that need it skip" ;;
                esac
            else
                kept+=" $p"
            fi
        done
        kept=${kept# }
    fi
fi

# A server the tests add beside the desktop's own (or the one set up now).
second=
for s in $servers; do
    case " $kept " in *" $s "*) ;; *) continue ;; esac
    [ "$s" = "$setting_up" ] && continue
    second+=" $s"
done
second=${second# }

if [ -n "$setting_up" ]; then
    say "no sound server is installed: setting up PipeWire's ($setting_up with WirePlumber), as Debian 12's desktops have it"
fi
if [ -n "$must" ]; then say "installing: $must"; fi
if [ -n "$kept" ]; then
    say "adding for the tests only: $kept"
    for s in $second; do
        say "$s is a second sound server for the tests' private servers; its user units stay disabled, so this desktop keeps ${own_servers:-$setting_up} at the next login"
    done
fi
if [ "$simulate" -eq 1 ]; then
    # shellcheck disable=SC2086
    if [ -n "$must$kept" ]; then say "would run: apt-get install --no-install-recommends --no-remove" $must $kept; fi
    for s in $second; do
        # shellcheck disable=SC2046
        say "would run: systemctl --global disable" $(units_of "$s")
    done
    exit 0
fi

if [ -n "$must$kept" ]; then
    # shellcheck disable=SC2086
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends --no-remove $must $kept
fi
for s in $second; do
    # Without systemd no user units run; with it, the package enabled them
    # for every user. Disabled this way they stay so through its upgrades.
    if command -v systemctl >/dev/null 2>&1; then
        # shellcheck disable=SC2046
        as_root systemctl --global disable $(units_of "$s") >/dev/null 2>&1 ||
            say "could not disable $s's user units: run systemctl --global disable $(units_of "$s")"
    fi
done
