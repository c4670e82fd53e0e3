#!/bin/sh
# Installs or removes Mirola's microphone plug-in; run through pkexec when the
# plug-in folder needs administrator rights. Everything it is told comes as
# arguments and is only ever used as a quoted word:
#   mirola-mic-helper install SOURCE_BUNDLE PLUGIN_FOLDER SHA256_HEX
#   mirola-mic-helper remove PLUGIN_FOLDER
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
name=MirolaMic.driver

fail() {
    echo "$2" >&2
    exit "$1"
}

usage() {
    echo "usage: mirola-mic-helper install SOURCE_BUNDLE PLUGIN_FOLDER SHA256_HEX"
    echo "       mirola-mic-helper remove PLUGIN_FOLDER"
    echo "Installs Mirola's microphone plug-in into PLUGIN_FOLDER when its files match"
    echo "SHA256_HEX, or removes it; the app runs it (through pkexec where the folder"
    echo "needs administrator rights)."
}

absolute() {
    case "$1" in
        /*) ;;
        *) fail 2 "not an absolute path: $1" ;;
    esac
}

# A bundle holds folders and regular files only: a link could point anywhere.
only_files() {
    [ -z "$(find "$1" -mindepth 1 ! -type f ! -type d -print -quit)" ]
}

# SHA-256 of the manifest "<sha256>  <path>" of every file, paths in byte order.
digest_of() {
    (
        cd "$1"
        find . -type f -printf '%P\n' | LC_ALL=C sort | while IFS= read -r f; do
            printf '%s  %s\n' "$(sha256sum <"$f" | cut -d' ' -f1)" "$f"
        done
    ) | sha256sum | cut -d' ' -f1
}

case "${1:-}" in
    install)
        [ $# -eq 4 ] || fail 2 "usage: mirola-mic-helper install SOURCE_BUNDLE PLUGIN_FOLDER SHA256_HEX"
        src=$2
        hal=$3
        want=$4
        absolute "$src"
        absolute "$hal"
        dest="$hal/$name"
        # Refuse while another plug-in reads the same sound ring.
        for bin in "$hal"/*.driver/Contents/*; do
            [ -f "$bin" ] || continue
            case "$bin" in "$dest"/*) continue ;; esac
            if grep -q -a -- orvanex_audio "$bin"; then
                echo "$bin" >&2
                exit 64
            fi
        done
        only_files "$src" || fail 3 "the plug-in holds links or special files"
        mkdir -p -- "$hal"
        stage=$(mktemp -d "$hal/.mirola-install.XXXXXX")
        trap 'rm -rf "$stage"' EXIT
        cp -R --no-preserve=all -- "$src" "$stage/$name"
        if [ "$(id -u)" -eq 0 ]; then chown -R root:root "$stage/$name"; fi
        chmod -R go-w "$stage/$name"
        # The copy that goes in place is the one checked.
        [ "$(digest_of "$stage/$name")" = "$want" ] ||
            fail 65 "the plug-in does not match the one built with the app"
        rm -rf "$dest"
        mv "$stage/$name" "$dest"
        ;;
    remove)
        [ $# -eq 2 ] || fail 2 "usage: mirola-mic-helper remove PLUGIN_FOLDER"
        absolute "$2"
        rm -rf "$2/$name"
        ;;
    --help | -h)
        usage
        ;;
    *)
        usage >&2
        exit 2
        ;;
esac
