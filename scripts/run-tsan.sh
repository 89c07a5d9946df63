#!/bin/sh
# Runs the threaded tests (protocol core, media streams, frame pacer, input, session, overlay) under
# ThreadSanitizer, in a network namespace with loopback only and under Xvfb, like the test command.
# Not part of CI (a second full build); run it after changing anything that threads share.
# Extra arguments go to ctest. tests/tsan.supp names reports inside uninstrumented libraries.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTORELL_TSAN_BUILD:-$top/build-tsan}

. "$top/scripts/test-common.sh"
install_test_packages "$top"

tests="protocol_parts_test protocol_control_test protocol_driver_test media_video_receiver_test
media_audio_fec_queue_test media_audio_stream_test media_video_stream_test media_timeout_test
pacer_frame_pacer input_stream_test inputbridge session_setup overlay_stats"

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Tsan -DVANTORELL_WERROR=ON -DVANTORELL_BUILD_BENCH=OFF
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target vantorell vantorell-streamdriver $tests

pattern=$(echo $tests | sed 's/ /$|^/g')
run_sandboxed_ctest "$build" 1200 -R "^$pattern\$" "$@"
