# Shared by the test scripts (sourced, not run): the set-up and the sandbox the tests run in.

# Installs what the project needs (as root, or through sudo).
install_test_packages() {
    if [ "$(id -u)" -eq 0 ]; then
        "$1/scripts/setup-debian.sh"
    else
        sudo "$1/scripts/setup-debian.sh"
    fi
}

# run_sandboxed_ctest BUILD TIMEOUT [ctest arguments...]: ctest in a fresh network namespace (loopback
# only; unshare needs root or user namespaces) under Xvfb, two tests at a time.
run_sandboxed_ctest() {
    if [ "$(id -u)" -eq 0 ]; then
        netns="unshare -n"
    else
        netns="unshare -r -n"
    fi
    exec $netns sh -c '
        ip link set lo up
        build=$0 timeout=$1
        shift
        exec xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp -noreset" \
            ctest --test-dir "$build" --output-on-failure --timeout "$timeout" -j 2 "$@"
    ' "$@"
}
