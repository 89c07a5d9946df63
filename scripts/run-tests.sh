#!/bin/sh
# The test command: installs what the project needs, builds the AddressSanitizer+UBSan configuration
# and runs every test through ctest inside a fresh network namespace (loopback only) under Xvfb.
# Extra arguments go to ctest (for example -R shell or -L fuzz). A test that fails fails the run: nothing
# is run twice. LeakSanitizer is on; tests/lsan.supp names the leaks inside third-party libraries.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=${VANTORELL_TEST_BUILD:-$top/build-asan}

if [ "$(id -u)" -eq 0 ]; then
    "$top/scripts/setup-debian.sh"
else
    sudo "$top/scripts/setup-debian.sh"
fi

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Asan -DVANTORELL_WERROR=ON
cmake --build "$build" -j "$(nproc)"

# Nothing a test starts can reach beyond loopback. (unshare needs root or user namespaces.)
if [ "$(id -u)" -eq 0 ]; then
    netns="unshare -n"
else
    netns="unshare -r -n"
fi
exec $netns sh -c '
    ip link set lo up
    exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
        ctest --test-dir "$0" --output-on-failure --timeout 600 -j 2 "$@"
' "$build" "$@"
