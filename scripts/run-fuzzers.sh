#!/bin/sh
# Runs the libFuzzer targets (fuzz/), each for a set time with its corpus, and reports per target the
# runs, the findings (crashes, leaks, time-outs, out-of-memory) and the slowest input.
#
#   scripts/run-fuzzers.sh [-t SECONDS] [--network] [TARGET...]
#
# No target names: every target. --network: the targets that read what comes from the network (hosts,
# LAN devices, the service). One target at a time, niced. The build (build-fuzz, clang, with
# AddressSanitizer and UBSan, VANTORELL_FUZZ=ON) is configured and built when needed.
#
# Environment:
#   FUZZ_SECONDS  time per target when -t is not given (default 60)
#   FUZZ_TIMEOUT  seconds one input may take before it counts as a finding (default 10)
#   FUZZ_FLAGS    more libFuzzer flags, passed through (e.g. "-max_len=65536 -jobs=1")
#   FUZZ_BUILD    the build directory (default build-fuzz in the checkout)
#   FUZZ_WORK     where each target's growing corpus and findings go (default build-fuzz/fuzz-work);
#                 the checked-in seed corpora are only read
#   FUZZ_NICE     niceness of the fuzzers (default 10)
#
# Exit status: 0 when no target found anything, 1 when one did, 2 for bad use or a failed build.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD:-$top/build-fuzz}
work=${FUZZ_WORK:-$build/fuzz-work}
seconds=${FUZZ_SECONDS:-60}
timeout=${FUZZ_TIMEOUT:-10}
niceness=${FUZZ_NICE:-10}
flags=${FUZZ_FLAGS:-}

network_targets="rtsp_reply rtsp_fields tcp_control_reply control_message sdp stun_response video_packet
audio_packet mdns_parser hosts_serverinfo hosts_applist hosts_pairing hosts_launch_answer mapping_list
service_answer release_answer update_manifest video_sps_fixup"

targets=""
while [ $# -gt 0 ]; do
    case "$1" in
    -t)
        [ $# -ge 2 ] || { echo "run-fuzzers: -t needs a number of seconds" >&2; exit 2; }
        seconds=$2
        shift 2
        ;;
    --network)
        targets="$targets $network_targets"
        shift
        ;;
    -h | --help)
        sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    -*)
        echo "run-fuzzers: unknown option $1" >&2
        exit 2
        ;;
    *)
        targets="$targets $1"
        shift
        ;;
    esac
done
case "$seconds" in
'' | *[!0-9]*)
    echo "run-fuzzers: the time must be a whole number of seconds" >&2
    exit 2
    ;;
esac
if [ -z "$targets" ]; then
    targets=$(sed -n 's/^vantorell_add_fuzzer(\([A-Za-z0-9_]*\).*/\1/p' "$top"/fuzz/*/CMakeLists.txt)
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
    launcher=""
    if command -v ccache >/dev/null 2>&1; then
        launcher="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"
    fi
    # shellcheck disable=SC2086
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVANTORELL_FUZZ=ON \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVANTORELL_BUILD_TESTS=OFF \
        -DVANTORELL_BUILD_BENCH=OFF $launcher >/dev/null || exit 2
fi
# shellcheck disable=SC2086
nice -n 5 cmake --build "$build" -j 2 --target $targets || exit 2

# A finding's file names start with these (libFuzzer's artifact prefixes).
count_findings() {
    find "$1" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) |
        wc -l
}

found=0
report=$(mktemp "${TMPDIR:-/tmp}/run-fuzzers.XXXXXX")
trap 'rm -f "$report"' EXIT
printf '%-22s %12s %10s %9s %11s  %s\n' target runs runs/s findings slowest/s "slowest input" >"$report"
for target in $targets; do
    binary=$(find "$build/fuzz" -type f -name "$target" -perm -u+x | head -n 1)
    seeds=$(find "$top/fuzz" -type d -path "*/corpus/$target" | head -n 1)
    if [ -z "$binary" ]; then
        echo "run-fuzzers: no fuzz target named $target" >&2
        exit 2
    fi
    corpus=$work/$target/corpus
    artifacts=$work/$target/findings
    mkdir -p "$corpus" "$artifacts"
    before=$(count_findings "$artifacts")
    log=$work/$target/last-run.log
    echo "run-fuzzers: $target for ${seconds} s" >&2
    # The seeds come second: libFuzzer reads every directory but writes new inputs to the first only.
    # shellcheck disable=SC2086
    nice -n "$niceness" "$binary" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=4096 \
        -print_final_stats=1 -report_slow_units=1 -artifact_prefix="$artifacts/" $flags \
        "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1 || true
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    slowest=$(sed -n 's/^stat::slowest_unit_time_sec: *//p' "$log" | tail -n 1)
    # libFuzzer writes an input slower than report_slow_units (and every slower one after it) as
    # slow-unit-*; the last written is the slowest of the run.
    slow_input=$(sed -n 's/^.*Test unit written to \(.*slow-unit-[0-9a-f]*\)$/\1/p' "$log" | tail -n 1)
    if [ -n "$slow_input" ]; then
        # Timed again on its own: on a loaded machine the fuzzer's own figure includes time it waited.
        alone=$("$binary" "$slow_input" 2>&1 | sed -n 's/^Executed .* in \([0-9]*\) ms$/\1/p' | tail -n 1)
        slow_input="$slow_input (${alone:-?} ms alone)"
    fi
    findings=$(($(count_findings "$artifacts") - before))
    if [ -z "$runs" ]; then
        # No final statistics: the run ended on a finding or did not start; its log says which.
        runs="?"
        grep -q 'ERROR: libFuzzer\|ERROR: AddressSanitizer\|runtime error\|ERROR: LeakSanitizer' "$log" &&
            [ "$findings" -eq 0 ] && findings=1
    fi
    if [ "$findings" -gt 0 ]; then
        found=1
        echo "run-fuzzers: $target found something; see $log and $artifacts" >&2
    fi
    printf '%-22s %12s %10s %9s %11s  %s\n' "$target" "$runs" "${rate:-?}" "$findings" "${slowest:-?}" \
        "${slow_input:-(none over 1 s)}" >>"$report"
done
cat "$report"
exit "$found"
