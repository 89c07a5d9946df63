#!/bin/sh
# Installs every Debian 12 package the project needs to build, test, fuzz and benchmark.
# Idempotent: packages already present are left alone. Must run as root.
set -eu

if [ "$(id -u)" -ne 0 ]; then
    echo "setup-debian.sh: run as root (apt-get needs it)" >&2
    exit 1
fi

PACKAGES="
build-essential cmake ninja-build pkg-config git
clang libclang-rt-14-dev clang-format
qt6-base-dev qt6-base-dev-tools qt6-declarative-dev qt6-tools-dev qt6-l10n-tools qt6-tools-dev-tools
qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
qml6-module-qtquick-window qml6-module-qtquick-templates qml6-module-qtqml-workerscript
qml6-module-qtquick-dialogs qml6-module-qtqml qml6-module-qtqml-models
libgl-dev libegl-dev libx11-dev
libsdl2-dev libsdl2-ttf-dev
libavcodec-dev libavutil-dev libswscale-dev libavformat-dev
libopus-dev libssl-dev openssl libenet-dev
libplacebo-dev libvulkan-dev mesa-vulkan-drivers
googletest libgtest-dev libgmock-dev libbenchmark-dev libisal-dev
xvfb xauth xfonts-base x11-apps x11-utils xdotool python3-pil netpbm tesseract-ocr
python3 python3-cryptography python3-enet python3-zeroconf python3-dnslib
ffmpeg opus-tools
avahi-daemon avahi-utils dbus coturn iproute2 util-linux
gnome-keyring libsecret-1-dev libsecret-tools dbus-bin dbus-daemon
qt6-declarative-dev-tools qml6-module-qttest tesseract-ocr x11-utils
gdb python3-dbus python3-gi
desktop-file-utils appstream
fonts-dejavu-core
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    echo "setup-debian.sh: all packages present"
    exit 0
fi

echo "setup-debian.sh: installing$missing"
export DEBIAN_FRONTEND=noninteractive
apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $missing
