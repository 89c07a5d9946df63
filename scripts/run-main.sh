#!/bin/sh
# The main job: installs what the project needs, builds the program and starts it. Arguments go to
# the program (for example: stream 127.0.0.1 Desktop). Without a display it runs under Xvfb.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTORELL_BUILD:-$top/build}

if [ "$(id -u)" -eq 0 ]; then
    "$top/scripts/setup-debian.sh"
else
    sudo "$top/scripts/setup-debian.sh"
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORELL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target vantorell

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" "$build/app/vantorell" "$@"
fi
exec "$build/app/vantorell" "$@"
