#!/usr/bin/env bash
# Installs every Debian package the project needs, non-interactively.
# Does nothing when everything is present already; safe to run again.
set -euo pipefail

packages=(
    # build
    build-essential cmake ninja-build pkg-config git
    # libraries
    nlohmann-json3-dev libsodium-dev libcurl4-openssl-dev libssl-dev ca-certificates
    libgtk-3-dev libwebkit2gtk-4.1-dev
    libx11-dev libxext-dev libxrandr-dev libxfixes-dev libxtst-dev libxi-dev libxdamage-dev
    libyuv-dev
    libxkbcommon-dev  # keysyms of characters and named keys, for XTest and the portal
    libxcb1-dev libxcb-shm0-dev libxcb-randr0-dev libxcb-xfixes0-dev libxcb-damage0-dev
    libopenh264-dev
    libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev libgstreamer-plugins-bad1.0-dev
    libnice-dev gstreamer1.0-nice
    gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
    # the Debian package (cpack, dpkg-shlibdeps) and its checks; the session bus of scripts/run.sh
    dpkg-dev desktop-file-utils appstream dbus-daemon
    debootstrap  # the package test's bare Debian 12 root (tests/packaging/clean_root_test.sh)
    # tests
    libgtest-dev libgmock-dev libcpp-httplib-dev libavcodec-dev libavutil-dev
    xvfb xauth x11-utils x11-xserver-utils xdotool iproute2 openssl
    xkb-data  # the US layout of the fake portal's keyboard (tests/support/fake_portal.h)
    dbus-x11  # GLib autolaunches a bus with it, as on a desktop; the start-script test needs it
    chromium nodejs npm
    # Wayland: the desktop portals (libportal), PipeWire frames, and the tests' private headless
    # GNOME session with its scripted customer (tests/support/gnome-session-run, portal-dialog)
    libportal-dev gstreamer1.0-pipewire
    mutter xdg-desktop-portal xdg-desktop-portal-gnome pipewire pipewire-bin wireplumber
    dbus-user-session python3-gi gir1.2-gstreamer-1.0 gir1.2-gst-plugins-base-1.0
    at-spi2-core gir1.2-atspi-2.0  # the accessibility bus, where portal-dialog presses the dialog
    # sanitizers and fuzzing
    clang libclang-rt-14-dev
    # formatting check (scripts/check_format.sh)
    clang-format
    # benchmarks (bench/): desktop content, the GStreamer and ffmpeg anchors, the driver
    xterm x11-apps fonts-dejavu-core ffmpeg gstreamer1.0-tools python3
    tesseract-ocr  # bench/readability.mjs: reads text from the screen and from the technician's picture
    nftables  # packet loss, NAT and firewalls inside the test namespaces
    coturn  # the STUN and TURN server of the tests' small internet (tests/support/small-internet)
    python3-gi-cairo  # bench/gtk-content: the same GTK picture on X11 and on Wayland
    glib-networking  # GIO's TLS (GnuTLS): the publisher's relay for turns: servers
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        # a non-Debian Node.js already on PATH serves as well as Debian's
        if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null; then
            continue
        fi
        missing+=("$p")
    fi
done

if ((${#missing[@]} == 0)); then
    exit 0
fi

echo "setup: installing ${missing[*]}" >&2
sudo=""
if [[ $(id -u) != 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
