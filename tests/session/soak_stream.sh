#!/bin/sh
# A long stream from the simulated host with random video loss, for a look at memory and dropped frames
# (not part of ctest: it runs for minutes). Run it inside a network namespace, on a display:
#
#   unshare -n sh -c 'ip link set lo up; xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" \
#       tests/session/soak_stream.sh'
#
# SOAK_BUILD (default build), SOAK_SECONDS (600), SOAK_LOSS (0.01), SOAK_DIR (a new temporary directory).
# Writes rss.txt (seconds, resident set in KiB, every 10 s) and client.log (the program's log, with the
# decoder's global statistics at the end) into SOAK_DIR and prints a summary.
set -eu
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${SOAK_BUILD:-$top/build}
seconds=${SOAK_SECONDS:-600}
loss=${SOAK_LOSS:-0.01}
dir=${SOAK_DIR:-$(mktemp -d)}
mkdir -p "$dir/home/tmp"

export HOME="$dir/home" XDG_CONFIG_HOME="$dir/home/config" XDG_CACHE_HOME="$dir/home/cache" TMPDIR="$dir/home/tmp"
export QT_QPA_PLATFORM=xcb SDL_AUDIODRIVER=${SDL_AUDIODRIVER:-dummy}
settings="$XDG_CONFIG_HOME/Vantorell Game Streaming Project"
mkdir -p "$settings"
printf '[General]\nconnectiontesthost=127.0.0.1\nstunserver=127.0.0.1\ncompatorigin=http://127.0.0.1:9\ngamepadmappingurl=\n' >"$settings/Vantorell.conf"

/usr/bin/python3 "$top/tools/hostsim/hostsim.py" --stream --http-port 47989 --https-port 47984 \
    --state-dir "$dir/hostsim-state" --pin 1234 --log "$dir/hostsim.log" --stream-log "$dir/hostsim-stream.log" \
    --video-impair "loss=$loss,seed=7" >"$dir/hostsim.out" &
hostsim=$!
trap 'kill $hostsim 2>/dev/null || true' EXIT
until grep -q "hostsim ready" "$dir/hostsim.out" 2>/dev/null; do sleep 0.1; done

# Pairing ends with a message box: Return closes it once the host knows the client.
"$build/app/vantorell" pair 127.0.0.1 --pin 1234 >"$dir/pair.log" 2>&1 &
pair=$!
while kill -0 $pair 2>/dev/null; do
    sleep 1
    if [ -f "$dir/hostsim-state/clients.json" ]; then
        window=$(xdotool search --onlyvisible --class vantorell 2>/dev/null | head -n 1 || true)
        [ -n "$window" ] && xdotool windowfocus "$window" key Return 2>/dev/null || true
    fi
done
wait $pair

"$build/app/vantorell" stream 127.0.0.1 Desktop --720 --fps 60 --display-mode windowed >"$dir/client.log" 2>&1 &
stream=$!
start=$(date +%s)
echo "seconds rss_kib" >"$dir/rss.txt"
while [ $(($(date +%s) - start)) -lt "$seconds" ] && kill -0 $stream 2>/dev/null; do
    sleep 10
    echo "$(($(date +%s) - start)) $(awk '/VmRSS/ {print $2}' /proc/$stream/status 2>/dev/null)" >>"$dir/rss.txt"
done

# The quit combination, with the modifiers held while the loop reads the key.
window=$(xdotool search --onlyvisible --class vantorell 2>/dev/null | tail -n 1 || true)
xdotool windowfocus --sync "$window"
xdotool keydown ctrl alt shift
sleep 0.3
xdotool key q
sleep 2
xdotool keyup shift alt ctrl
status=0
wait $stream || status=$?

echo "exit status: $status"
echo "resident set (KiB): first $(sed -n 2p "$dir/rss.txt") last $(tail -n 1 "$dir/rss.txt")"
grep -A 10 "Global video stats" "$dir/client.log" | grep -E "frame rate|dropped" || true
echo "logs in $dir"
