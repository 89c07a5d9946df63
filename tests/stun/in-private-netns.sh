#!/bin/sh
# Runs a test in a network namespace of its own with only loopback up: its peers take fixed well-known
# ports (STUN 3478, the host ports of the port test, TCP 47995 and 35043 of old hosts) that must not
# meet another test's.
set -eu
if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec unshare -r -n sh -c 'ip link set lo up && exec "$@"' sh "$@"
