#!/usr/bin/env bash
# packaging/install-packages.sh against the package states of Debian 12's
# default desktops, with apt's own simulation and nothing changed on this
# machine: each state is what apt installs for the desktop's task (with its
# recommended packages, as the installer's tasksel does) over the required
# and important packages, written as a private dpkg status file. For the
# app's packages and the tests' it asks apt again for exactly what the script
# would install: nothing may be removed, no second sound server is added for
# the app, and a second one added for the tests keeps its user units off.
#
#   desktop-packages-test.sh SOURCE_DIR WORK_DIR
# Needs apt's package lists (after apt-get update) and no network; skips
# (77) without them. The states are kept in WORK_DIR until the lists change.
set -euo pipefail
source_dir=$1
work=$2
script=$source_dir/packaging/install-packages.sh

if [ "$(LC_ALL=C apt-cache policy task-gnome-desktop task-xfce-desktop task-kde-desktop 2>/dev/null |
        grep -c 'Candidate: [0-9]')" -ne 3 ]; then
    echo "SKIP: apt's package lists do not hold Debian 12's desktop tasks (run apt-get update)"
    exit 77
fi

mkdir -p "$work"
stamp=$(cat /var/lib/apt/lists/*_InRelease 2>/dev/null | md5sum | cut -d' ' -f1)-$(md5sum <"$0" | cut -d' ' -f1)
states=$work/states

# A dpkg status file of every package apt installs for "$@" on an empty
# machine.
make_state() {
    local name=$1; shift
    local dir=$states/$name
    mkdir -p "$dir/cache/archives/partial"
    : >"$dir/empty"
    : >"$dir/extended_states"
    local apt=(-o "Dir::State::status=$dir/empty" -o "Dir::State::extended_states=$dir/extended_states"
               -o "Dir::Cache=$dir/cache")
    LC_ALL=C apt-get -s "${apt[@]}" -o APT::Install-Recommends=true install "$@" >"$dir/plan" 2>&1 ||
        { echo "apt cannot make the $name state:"; tail -20 "$dir/plan"; return 1; }
    # The fields apt and dpkg read of an installed package; archive details
    # are not allowed in a status file.
    # shellcheck disable=SC2046
    LC_ALL=C apt-cache "${apt[@]}" show $(awk '/^Inst /{v=$3; sub(/^\(/, "", v); print $2 "=" v}' "$dir/plan") 2>/dev/null |
        awk '/^$/ { if (inst) print ""; inst = 0; next }
             /^[^ \t]/ {
                 field = $0; sub(/:.*/, "", field)
                 if (field == "Description-en") { sub(/^Description-en/, "Description"); field = "Description" }
                 keep = field !~ /^(Filename|Size|MD5sum|SHA1|SHA256|SHA512|Description-md5|Tag|Status)$/
                 if (field == "Package") { print; print "Status: install ok installed"; inst = 1; next }
             }
             keep { print }' >"$dir/status"
}

if [ "$(cat "$states/stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$states"
    mkdir -p "$states"
    # What the installer lays down before any task.
    base=$(apt-cache dumpavail | awk '/^Package:/{p=$2} /^Priority: (required|important)$/{print p}' | sort -u)
    # shellcheck disable=SC2086
    {
        make_state bare $base &
        make_state gnome $base task-desktop task-gnome-desktop &
        make_state xfce $base task-desktop task-xfce-desktop &
        make_state kde $base task-desktop task-kde-desktop &
        # Xfce whose sound runs on PipeWire's PulseAudio server, without
        # GNOME's pipewire-audio package.
        make_state xfce-pipewire $base task-desktop task-xfce-desktop pipewire-pulse wireplumber pulseaudio- &
        wait
    }
    for s in bare gnome xfce kde xfce-pipewire; do
        [ -s "$states/$s/status" ] || { echo "FAIL: no package state for $s"; exit 1; }
    done
    echo "$stamp" >"$states/stamp"
fi

installed_in() { [ "$(dpkg-query --admindir="$states/$1" -W -f='${db:Status-Status}' "$2" 2>/dev/null)" = installed ]; }
# The states are what the desktops are known to run.
facts=(
    "gnome pipewire-audio installed" "gnome pulseaudio absent"
    "xfce pulseaudio installed" "xfce pipewire-pulse absent"
    "kde pulseaudio installed" "kde pipewire-pulse absent"
    "xfce-pipewire pipewire-pulse installed" "xfce-pipewire pulseaudio absent" "xfce-pipewire pipewire-audio absent"
    "bare pulseaudio absent" "bare pipewire-pulse absent"
)
failed=0
for f in "${facts[@]}"; do
    read -r state package want <<<"$f"
    got=absent
    installed_in "$state" "$package" && got=installed
    [ "$got" = "$want" ] || { echo "FAIL: the $state state has $package $got, not $want"; failed=1; }
done
[ "$failed" -eq 0 ] || exit 1

# Each case: state, mode, then words the plan must hold (+) or must not (-).
cases=(
    "bare app +pipewire-pulse -pulseaudio"
    "bare test +pipewire-pulse +pulseaudio +systemctl:pulseaudio -systemctl:pipewire-pulse"
    "gnome app -pulseaudio -pipewire-pulse"
    "gnome test -pulseaudio -systemctl +left-out:pulseaudio"
    "xfce app -pipewire-pulse -pulseaudio"
    "xfce test +pipewire-pulse +systemctl:pipewire-pulse -systemctl:pulseaudio"
    "kde app -pipewire-pulse -pulseaudio"
    "kde test +pipewire-pulse +systemctl:pipewire-pulse -systemctl:pulseaudio"
    "xfce-pipewire app -pulseaudio -pipewire-pulse"
    "xfce-pipewire test +pulseaudio +systemctl:pulseaudio -systemctl:pipewire-pulse"
)
run_case() {
    local state=$1 mode=$2 out=$3
    # A copy per case: the script keeps apt's caches beside the state.
    local dir=$work/run-$state-$mode
    rm -rf "$dir" && mkdir -p "$dir" && cp "$states/$state/status" "$dir/status"
    { bash "$script" "$mode" --admindir "$dir"; echo "exit $?"; } >"$out" 2>&1 || true
    # apt asked again for exactly what would be installed.
    local packages
    packages=$(sed -n 's/^packages: would run: apt-get install --no-install-recommends --no-remove //p' "$out")
    if [ -n "$packages" ]; then
        # shellcheck disable=SC2086
        LC_ALL=C apt-get -s -o "Dir::State::status=$dir/status" -o "Dir::State::extended_states=$dir/extended_states" \
            -o "Dir::Cache=$dir/cache" install --no-install-recommends $packages >"$out.apt" 2>&1 ||
            echo "apt refused" >>"$out.apt"
    else
        : >"$out.apt"
    fi
}
i=0
for c in "${cases[@]}"; do
    read -r state mode _ <<<"$c"
    run_case "$state" "$mode" "$work/case-$i.out" &
    i=$((i + 1))
done
wait

i=0
for c in "${cases[@]}"; do
    read -r state mode checks <<<"$c"
    out=$work/case-$i.out
    i=$((i + 1))
    bad() { echo "FAIL: $state desktop, ./run ${mode/app/}: $*"; echo "--- its plan:"; cat "$out"; failed=1; }
    grep -qx "exit 0" "$out" || { bad "the script failed"; continue; }
    if grep -qE '^(Remv |apt refused)' "$out.apt"; then
        bad "apt would remove: $(awk '/^Remv /{printf "%s ", $2}' "$out.apt")$(grep -h 'apt refused' "$out.apt")"
        continue
    fi
    installs=" $(sed -n 's/^packages: would run: apt-get install --no-install-recommends --no-remove //p' "$out") "
    disables=$(sed -n 's/^packages: would run: systemctl --global disable //p' "$out")
    for check in $checks; do
        sign=${check:0:1} word=${check:1}
        case $word in
            systemctl) grep -q "would run: systemctl" "$out" && has=1 || has=0 ;;
            systemctl:*) [[ " $disables " == *" ${word#systemctl:}.socket "* ]] && has=1 || has=0 ;;
            left-out:*) grep -q "^packages: left out ${word#left-out:}:" "$out" && has=1 || has=0 ;;
            *) [[ "$installs" == *" $word "* ]] && has=1 || has=0 ;;
        esac
        if [ "$sign" = + ] && [ "$has" -eq 0 ]; then bad "the plan lacks $word"; fi
        if [ "$sign" = - ] && [ "$has" -eq 1 ]; then bad "the plan holds $word"; fi
    done
done

# A package the app needs that conflicts with one installed: nothing is
# installed, and the user is told which.
dir=$work/run-conflict
rm -rf "$dir" && mkdir -p "$dir"
{
    cat "$states/bare/status"
    printf 'Package: local-sound-tool\nStatus: install ok installed\nPriority: optional\nMaintainer: nobody\nArchitecture: all\nVersion: 1.0\nConflicts: sox\nDescription: a local package in the way\n\n'
} >"$dir/status"
if out=$(bash "$script" app --admindir "$dir" 2>&1); then
    echo "FAIL: the script went on with a list that removes local-sound-tool:"; echo "$out"; failed=1
elif [[ "$out" != *"would remove local-sound-tool; nothing was installed"* ]]; then
    echo "FAIL: the refusal does not name what would be removed:"; echo "$out"; failed=1
fi

[ "$failed" -eq 0 ] && echo "every desktop keeps its packages and its sound server"
exit "$failed"
