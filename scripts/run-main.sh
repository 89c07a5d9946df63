#!/bin/sh
# The main job: installs what the project needs, builds the program and streams a host's desktop with
# sound into a window.
#
#   run-main.sh                      starts the simulated host (tools/hostsim) on loopback, pairs with
#                                    it and streams its "Desktop"
#   run-main.sh HOST [APP] [OPTIONS] pairs with HOST when needed (the PIN is printed: enter it on the
#                                    host) and streams APP (default "Desktop"); OPTIONS go to `stream`
#   run-main.sh ACTION ...           runs the program as it is (ACTION: list, pair, stream, quit, or an
#                                    option such as --help); "gui" starts the GUI launch
#
# The stream ends with Ctrl+Alt+Shift+Q in its window (or Ctrl+C here). Without a display everything
# runs under Xvfb. VANTORELL_BUILD picks the build directory; HOSTSIM_PORT the simulated host's HTTP
# port (default 47989, its HTTPS port is five below).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTORELL_BUILD:-$top/build}
program="$build/app/vantorell"

no_display() {
    [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]
}

# Pairs when the host does not know this client yet (listing its apps fails then), then streams.
# Under the Xvfb this script started nobody can close the "pairing completed" message, so Return is
# pressed for them until the pair action has ended.
pair_and_stream() {
    host=$1
    app=$2
    pin=$3
    shift 3
    if ! "$program" list "$host" >/dev/null 2>&1; then
        echo "run-main.sh: pairing with $host, PIN $pin (a real host asks for it on its screen)"
        "$program" pair "$host" --pin "$pin" &
        pair_pid=$!
        if [ -n "${RUN_MAIN_OWN_DISPLAY:-}" ]; then
            while kill -0 "$pair_pid" 2>/dev/null; do
                sleep 1
                window=$(xdotool search --onlyvisible --class vantorell 2>/dev/null | head -n 1 || true)
                if [ -n "$window" ]; then
                    xdotool windowfocus "$window" key Return 2>/dev/null || true
                fi
            done
        fi
        if ! wait "$pair_pid"; then
            echo "run-main.sh: pairing with $host failed" >&2
            return 1
        fi
    fi
    echo "run-main.sh: streaming \"$app\" from $host; Ctrl+Alt+Shift+Q in the stream window ends it"
    "$program" stream "$host" "$app" "$@"
}

# Second stage, inside the Xvfb server started below.
if [ "${1:-}" = "--pair-and-stream" ]; then
    shift
    pair_and_stream "$@"
    exit $?
fi

if [ "$(id -u)" -eq 0 ]; then
    "$top/scripts/setup-debian.sh"
else
    sudo "$top/scripts/setup-debian.sh"
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTORELL_BUILD_TESTS=OFF
cmake --build "$build" -j "$(nproc)" --target vantorell

xvfb_args="-screen 0 1920x1080x24 -nolisten tcp"

case "${1:-}" in
    list|pair|stream|quit|gui|-*)
        if [ "$1" = gui ]; then
            shift
        fi
        if no_display; then
            exec xvfb-run -a -s "$xvfb_args" "$program" "$@"
        fi
        exec "$program" "$@"
        ;;
esac

app=Desktop
hostsim_pid=""
if [ $# -eq 0 ]; then
    host=127.0.0.1
else
    host=$1
    shift
    if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
        app=$1
        shift
    fi
fi

cleanup() {
    if [ -n "$hostsim_pid" ]; then
        kill "$hostsim_pid" 2>/dev/null || true
        wait "$hostsim_pid" 2>/dev/null || true
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

pin=$(od -An -N2 -tu2 /dev/urandom | awk '{ printf "%04d", $1 % 10000 }')

if [ "$host" = 127.0.0.1 ] && [ -z "${VANTORELL_NO_HOSTSIM:-}" ]; then
    http_port=${HOSTSIM_PORT:-47989}
    https_port=$((http_port - 5))
    state="$build/hostsim-state"
    ready="$build/hostsim-ready"
    mkdir -p "$state"
    rm -f "$ready"
    # The simulated host knows its paired clients from earlier runs; it accepts this run's PIN.
    /usr/bin/python3 "$top/tools/hostsim/hostsim.py" --stream --http-port "$http_port" \
        --https-port "$https_port" --state-dir "$state" --pin "$pin" --log "$build/hostsim.log" \
        --stream-log "$build/hostsim-stream.log" >"$ready" &
    hostsim_pid=$!
    tries=0
    until grep -q "hostsim ready" "$ready" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 "$hostsim_pid" 2>/dev/null; then
            echo "run-main.sh: the simulated host did not start (are ports $http_port and $https_port free?)" >&2
            exit 1
        fi
        sleep 0.1
    done
    if [ "$http_port" != 47989 ]; then
        host="127.0.0.1:$http_port"
    fi
    echo "run-main.sh: simulated host on 127.0.0.1 (HTTP $http_port, HTTPS $https_port), logs in $build"
fi

status=0
if no_display; then
    export RUN_MAIN_OWN_DISPLAY=1 VANTORELL_BUILD="$build"
    xvfb-run -a -s "$xvfb_args" "$0" --pair-and-stream "$host" "$app" "$pin" "$@" || status=$?
else
    pair_and_stream "$host" "$app" "$pin" "$@" || status=$?
fi
exit $status
