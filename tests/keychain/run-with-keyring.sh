#!/bin/sh
# Runs a command on a private session bus with a fresh, unlocked
# gnome-keyring (a "login" keyring that is the default collection), so that
# tests use a real Secret Service and never the user's own keyring.
#
#   run-with-keyring.sh [--no-secret-service] command [args...]
#
# With --no-secret-service the bus has no Secret Service at all. The
# command sees ZOLAN_KEYRING_MODE=keyring or none.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
mode=keyring
if [ "${1:-}" = "--no-secret-service" ]; then
    mode=none
    shift
fi
scratch=$(mktemp -d "${TMPDIR:-/tmp}/zolan-keyring-XXXXXX")
cleanup() { rm -rf "$scratch"; }
trap cleanup EXIT INT TERM
mkdir -p "$scratch/home/.local/share" "$scratch/home/.config" "$scratch/home/.cache" "$scratch/run"
chmod 700 "$scratch/run"
export HOME="$scratch/home"
export XDG_DATA_HOME="$scratch/home/.local/share"
export XDG_CONFIG_HOME="$scratch/home/.config"
export XDG_CACHE_HOME="$scratch/home/.cache"
export XDG_RUNTIME_DIR="$scratch/run"
export ZOLAN_KEYRING_MODE="$mode"
unset GNOME_KEYRING_CONTROL SSH_AUTH_SOCK

status=0
dbus-run-session --config-file="$here/session-bus.conf" -- sh -c '
    if [ "$ZOLAN_KEYRING_MODE" = keyring ]; then
        # A password on standard input makes the daemon create the login
        # keyring, unlocked, as a desktop login would.
        printf "zolan-test-login" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
        tries=0
        until dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
                org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q collection/login; do
            tries=$((tries + 1))
            if [ "$tries" -gt 100 ]; then
                echo "run-with-keyring: gnome-keyring did not come up" >&2
                exit 97
            fi
            sleep 0.1
        done
    fi
    exec "$@"
' sh "$@" || status=$?
exit "$status"
