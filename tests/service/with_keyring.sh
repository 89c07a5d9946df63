#!/bin/sh
# Runs a command on a private session bus with gnome-keyring's Secret Service unlocked for it.
# Usage: with_keyring.sh COMMAND [ARGS...]
set -eu
if ! command -v gnome-keyring-daemon >/dev/null || ! command -v dbus-run-session >/dev/null; then
    echo "skipped: gnome-keyring-daemon and dbus-run-session are needed"
    exit 77
fi
XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$HOME/runtime}
export XDG_RUNTIME_DIR
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
exec dbus-run-session -- sh -c '
    printf "keyring-test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    tries=0
    until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.ListNames 2>/dev/null | grep -q org.freedesktop.secrets; do
        tries=$((tries + 1)); [ $tries -lt 100 ] || { echo "gnome-keyring did not start"; exit 1; }
        sleep 0.1
    done
    VT_EXPECT_SECRET_SERVICE=1 "$@"
    status=$?
    # The keyring daemon forked itself away from us: end it by the pid it registered on the bus.
    pid=$(dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
          org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null \
          | awk "/uint32/ { print \$2 }")
    [ -n "$pid" ] && kill "$pid" 2>/dev/null
    exit $status
' sh "$@"
