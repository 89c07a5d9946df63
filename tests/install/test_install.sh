#!/bin/sh
# `cmake --install` into a temporary prefix: the binary, the desktop entry, the icon and the AppStream
# metadata land where desktops look for them, the validators accept them, and the entry's command is the
# installed program's GUI launch.
set -eu
build="$1"
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/vantorell share/applications/com.vantorell_stream.Vantorell.desktop \
         share/metainfo/com.vantorell_stream.Vantorell.metainfo.xml \
         share/icons/hicolor/64x64/apps/com.vantorell_stream.Vantorell.png; do
    test -f "$prefix/$f" || { echo "missing: $f"; exit 1; }
done
desktop-file-validate "$prefix/share/applications/com.vantorell_stream.Vantorell.desktop"
appstreamcli validate --no-net "$prefix/share/metainfo/com.vantorell_stream.Vantorell.metainfo.xml"
# The entry starts the program with no action: the GUI launch.
exec_line=$(sed -n 's/^Exec=//p' "$prefix/share/applications/com.vantorell_stream.Vantorell.desktop")
test "$exec_line" = "vantorell" || { echo "Exec is '$exec_line'"; exit 1; }
icon=$(sed -n 's/^Icon=//p' "$prefix/share/applications/com.vantorell_stream.Vantorell.desktop")
test -f "$prefix/share/icons/hicolor/64x64/apps/$icon.png" || { echo "icon $icon not installed"; exit 1; }
version=$(ORVO_SERVICE_ORIGIN= PATH="$prefix/bin:$PATH" vantorell --version 2>&1 | grep -o '6\.3\.4' | head -1)
test "$version" = "6.3.4" || { echo "installed program did not answer --version"; exit 1; }
echo "install: ok"
