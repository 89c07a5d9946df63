#!/bin/sh
# The main job: installs what the project needs, builds the program and streams a host's desktop with
# sound into a window.
#
#   run-main.sh                      starts the simulated host (tools/hostsim) on loopback, pairs with
#                                    it and streams its "Desktop"
#   run-main.sh HOST [APP] [OPTIONS] pairs with HOST when needed (the PIN is printed: enter it on the
#                                    host) and streams APP (default "Desktop"); OPTIONS go to `stream`
#   run-main.sh ACTION ...           runs the program as it is (ACTION: list, pair, stream, quit, or an
#                                    option such as --help)
#   run-main.sh gui                  the GUI launch and the whole cloud flow on loopback: the simulated
#                                    service (its test account's e-mail and password are printed), its
#                                    cloud PC (the simulated host on 127.0.0.2) and the fake tailscale; or
#                                    the service named by ORVO_SERVICE_ORIGIN
#
# The stream ends with Ctrl+Alt+Shift+Q in its window (or Ctrl+C here). Without a display everything
# runs under Xvfb, and without a sound device the sound goes to a file. VANTORELL_BUILD picks the build
# directory; HOSTSIM_PORT the simulated host's HTTP port (default 47989, its HTTPS port is five below).
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTORELL_BUILD:-$top/build}
program="$build/app/vantorell"
xvfb_args="-screen 0 1920x1080x24 -nolisten tcp"

no_display() {
    [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]
}

hostsim_pid=""

stop_hostsim() {
    if [ -n "$hostsim_pid" ]; then
        kill "$hostsim_pid" 2>/dev/null || true
        wait "$hostsim_pid" 2>/dev/null || true
        hostsim_pid=""
    fi
}

# Starts the simulated host with its streaming side. It keeps the clients it paired with in its state
# directory, so later runs stream at once; it accepts this run's PIN.
start_hostsim() {
    state="$build/hostsim-state"
    ready="$build/hostsim-ready"
    mkdir -p "$state"
    rm -f "$ready"
    /usr/bin/python3 "$top/tools/hostsim/hostsim.py" --stream --http-port "$http_port" \
        --https-port "$((http_port - 5))" --state-dir "$state" --pin "$pin" --log "$build/hostsim.log" \
        --stream-log "$build/hostsim-stream.log" >"$ready" &
    hostsim_pid=$!
    tries=0
    until grep -q "hostsim ready" "$ready" 2>/dev/null; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ] || ! kill -0 "$hostsim_pid" 2>/dev/null; then
            echo "run-main.sh: the simulated host did not start (are ports $http_port and $((http_port - 5)) free?)" >&2
            return 1
        fi
        sleep 0.1
    done
}

# Pairs with the PIN of this run. Under the Xvfb this script started nobody can close the "pairing
# completed" message, so Return is pressed for them until the pair action has ended.
pair() {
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
    wait "$pair_pid"
}

# Second stage, on the display: the simulated host (for 127.0.0.1), pairing when the host does not
# know this client yet (listing its apps fails then), and the stream.
pair_and_stream() {
    host=$1
    app=$2
    shift 2
    pin=$(od -An -N2 -tu2 /dev/urandom | awk '{ printf "%04d", $1 % 10000 }')
    http_port=${HOSTSIM_PORT:-47989}
    use_hostsim=""
    if [ "$host" = 127.0.0.1 ] && [ -z "${VANTORELL_NO_HOSTSIM:-}" ]; then
        use_hostsim=1
        trap stop_hostsim EXIT
        trap 'exit 130' INT TERM
        start_hostsim
        if [ "$http_port" != 47989 ]; then
            host="127.0.0.1:$http_port"
        fi
        echo "run-main.sh: simulated host on 127.0.0.1 (HTTP $http_port), logs in $build"
    fi

    if ! "$program" list "$host" >/dev/null 2>&1; then
        if ! pair; then
            if [ -z "$use_hostsim" ]; then
                echo "run-main.sh: pairing with $host failed" >&2
                return 1
            fi
            # The simulated host may still trust an earlier identity of this client, which it cannot
            # tell from the new one during the TLS handshake: it forgets its clients (keeping its own
            # identity, which the client remembers) and pairing runs once more.
            echo "run-main.sh: pairing failed; the simulated host forgets its earlier clients"
            stop_hostsim
            rm -f "$build/hostsim-state/clients.json"
            start_hostsim
            if ! pair; then
                echo "run-main.sh: pairing with $host failed" >&2
                return 1
            fi
        fi
    fi

    # A machine without a sound device still gets the sound: in a file of raw 32-bit float samples,
    # 48 kHz, interleaved.
    if [ -z "${SDL_AUDIODRIVER:-}" ] && [ ! -e /dev/snd ]; then
        export SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE="$build/stream-audio.f32"
        echo "run-main.sh: no sound device; the stream's sound goes to $SDL_DISKAUDIOFILE"
    fi
    echo "run-main.sh: streaming \"$app\" from $host; Ctrl+Alt+Shift+Q in the stream window ends it"
    "$program" stream "$host" "$app" "$@"
}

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

# The GUI launch. Without ORVO_SERVICE_ORIGIN it runs the whole cloud flow on this machine: the
# simulated service (tools/servicesim, over HTTPS with its test CA) with a ready test account, whose
# cloud PC is the simulated host on the loopback address 127.0.0.2, and the fake tailscale command. The
# account's e-mail and password are printed; the PIN the pairing window shows is typed here, where the
# service's website would take it.
run_gui() {
    servicesim_pid=""
    if [ -z "${ORVO_SERVICE_ORIGIN:-}" ]; then
        state="$build/servicesim-state"
        ready="$build/servicesim-ready"
        mkdir -p "$state"
        rm -f "$ready"
        email="teste@orvo.local"
        password=$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')
        machine=127.0.0.2
        pin_file="$build/cloudpc-typed-pin"
        rm -f "$pin_file"
        cloud_state="$build/cloudpc-state"
        mkdir -p "$cloud_state"
        /usr/bin/python3 "$top/tools/hostsim/hostsim.py" --stream --bind "$machine" --state-dir "$cloud_state" \
            --pin-file "$pin_file" --log "$build/cloudpc.log" --stream-log "$build/cloudpc-stream.log" \
            >"$build/cloudpc-ready" &
        hostsim_pid=$!
        /usr/bin/python3 "$top/tools/servicesim/servicesim.py" --http-port -1 --https-port "${SERVICESIM_PORT:-0}" \
            --state-dir "$state" --account "$email:$password" --machine-host "$machine" \
            --host-pin-file "$pin_file" >"$ready" &
        servicesim_pid=$!
        trap 'kill "$servicesim_pid" 2>/dev/null || true; stop_hostsim' EXIT
        trap 'exit 130' INT TERM
        tries=0
        until grep -q "servicesim ready" "$ready" 2>/dev/null && grep -q "hostsim ready" "$build/cloudpc-ready" 2>/dev/null; do
            tries=$((tries + 1))
            if [ $tries -gt 100 ] || ! kill -0 "$servicesim_pid" 2>/dev/null || ! kill -0 "$hostsim_pid" 2>/dev/null; then
                echo "run-main.sh: the simulated service or cloud PC did not start" >&2
                return 1
            fi
            sleep 0.1
        done
        port=$(sed -n 's/.*https=\([0-9]*\).*/\1/p' "$ready")
        control=$(sed -n 's/.*control=\([0-9]*\).*/\1/p' "$ready")
        export ORVO_SERVICE_ORIGIN="https://127.0.0.1:$port"
        export ORVO_SERVICE_TEST_CA="$state/ca.pem"
        export PATH="$top/tools/faketailscale:$PATH"
        echo "run-main.sh: simulated service at $ORVO_SERVICE_ORIGIN (requests logged in $state/requests.jsonl)"
        echo "run-main.sh: the cloud PC is the simulated host on $machine (log in $build/cloudpc.log)"
        echo "run-main.sh: sign in with e-mail $email and password $password"
    else
        echo "run-main.sh: service at $ORVO_SERVICE_ORIGIN"
    fi
    if no_display; then
        xvfb-run -a -s "$xvfb_args" "$program" "$@" &
    else
        "$program" "$@" &
    fi
    gui_pid=$!
    if [ -n "$servicesim_pid" ] && [ -t 0 ]; then
        # The website's part: a PIN typed here goes to the cloud PC through the service.
        echo "run-main.sh: after \"Entrar no PC\", type the PIN of the pairing window here and press Enter"
        while kill -0 "$gui_pid" 2>/dev/null && read -r typed; do
            case "$typed" in
                [0-9][0-9][0-9][0-9])
                    /usr/bin/python3 -c 'import sys, urllib.request; urllib.request.urlopen(urllib.request.Request(
    "http://127.0.0.1:%s/script" % sys.argv[1], data=("{\"pin\": \"%s\"}" % sys.argv[2]).encode(), method="POST"), timeout=10)' \
                        "$control" "$typed" && echo "run-main.sh: PIN handed to the cloud PC"
                    ;;
                *) echo "run-main.sh: a PIN is four digits" ;;
            esac
        done
    fi
    status=0
    wait "$gui_pid" || status=$?
    return $status
}

case "${1:-}" in
    gui)
        shift
        run_gui "$@"
        exit $?
        ;;
esac

# Everything else is about a host PC: the service (and its start-up release check) is off unless one is
# named with ORVO_SERVICE_ORIGIN.
if [ -z "${ORVO_SERVICE_ORIGIN+set}" ]; then
    export ORVO_SERVICE_ORIGIN=""
fi

case "${1:-}" in
    list|pair|stream|quit|-*)
        if no_display; then
            exec xvfb-run -a -s "$xvfb_args" "$program" "$@"
        fi
        exec "$program" "$@"
        ;;
esac

host=127.0.0.1
app=Desktop
if [ $# -gt 0 ]; then
    host=$1
    shift
    if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
        app=$1
        shift
    fi
fi

if no_display; then
    export RUN_MAIN_OWN_DISPLAY=1 VANTORELL_BUILD="$build"
    exec xvfb-run -a -s "$xvfb_args" "$0" --pair-and-stream "$host" "$app" "$@"
fi
pair_and_stream "$host" "$app" "$@"
