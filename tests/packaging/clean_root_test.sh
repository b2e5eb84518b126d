#!/usr/bin/env bash
# The Debian package on a machine that has nothing else: a bare Debian 12 root
# (debootstrap --variant=minbase) gets the built .deb through `apt-get install ./tellura_*.deb`
# (Depends only, no Recommends), so every run-time need that the package fails to name shows here.
# In that root the program answers --version and --help, `gst-inspect-1.0` finds every GStreamer
# element and plugin that the sources make or load (gst_elements.py reads them from src/), and
# under Xvfb the program shows its window. The test-only tools (gstreamer1.0-tools, xvfb,
# xdotool) are installed after those checks that they could hide a missing Depends from.
#
# The archives are the Debian ones that this machine's apt uses (debian_sources.py). On one
# machine the debootstrapped root is kept as a tarball under CACHE_DIR, keyed by the bookworm
# Release file and the recipe below, and the downloaded .deb files beside it; each run installs
# the package into a fresh copy. The chroot runs in mount and PID namespaces of its own, so its
# mounts and processes end with it whatever happens.
#
# Needs root and the mirror. Without them it is skipped (77) saying why, except when CI is set,
# where that is a failure.
# Usage: clean_root_test.sh SOURCE_DIR BUILD_DIR VERSION
#        (CACHE_DIR from TELLURA_TEST_ROOT_CACHE, default /var/cache/tellura-test-root)
set -euo pipefail

window_title="Tellura by Orvane"

# The checks on ROOT, a fresh copy with the package in /tmp/package/ and the element list in
# /tmp/elements; mounts are made here, inside the namespaces.
check_root() {
    local root=$1 version=$2 elements_file=$1/tmp/elements
    mount -t proc proc "$root/proc"
    mount -t sysfs sysfs "$root/sys"
    mount --rbind /dev "$root/dev"
    mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
    in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"; }
    apt_get() {
        in_root env DEBIAN_FRONTEND=noninteractive apt-get -q -y -o Dpkg::Use-Pty=0 "$@" \
            >>"$root/tmp/apt.log" 2>&1 || {
            tail -40 "$root/tmp/apt.log" >&2
            echo "FAIL: apt-get $* in the clean root" >&2
            return 1
        }
    }
    local failures=0
    fail() {
        echo "FAIL: $*" >&2
        failures=$((failures + 1))
    }

    # The lists as the mirror has them today; the cached root may be days old.
    apt_get update || return 1
    local deb
    deb=$(cd "$root/tmp/package" && echo tellura_*.deb)
    apt_get install --no-install-recommends "./tmp/package/$deb" || return 1
    echo "installed $deb and $(($(in_root dpkg-query -W | wc -l))) packages in all" >&2

    # As a customer's user: nobody, with an empty home, no display and no session bus.
    in_root install -d -o 65534 -g 65534 /tmp/home
    as_user() {
        chroot --userspec=65534:65534 "$root" env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
            HOME=/tmp/home "$@"
    }
    local out
    out=$(as_user tellura --version 2>"$root/tmp/err") || fail "tellura --version exited with $?"
    [[ $out == "tellura $version" ]] || fail "tellura --version printed '$out'"
    [[ ! -s $root/tmp/err ]] || fail "tellura --version wrote to stderr: $(cat "$root/tmp/err")"
    out=$(as_user tellura --help 2>"$root/tmp/err") || fail "tellura --help exited with $?"
    [[ $out == "Usage: tellura "* ]] || fail "tellura --help printed '$out'"

    apt_get install --no-install-recommends gstreamer1.0-tools || return 1
    local kind name
    while read -r kind name; do
        as_user gst-inspect-1.0 "$name" >/dev/null 2>"$root/tmp/err" ||
            fail "GStreamer $kind $name is missing in the clean root (which package brings it?)"
    done <"$elements_file"
    echo "gst-inspect-1.0 checked $(wc -l <"$elements_file") elements and plugins" >&2

    apt_get install --no-install-recommends xvfb xdotool || return 1
    # No abstract socket: the chroot shares the host's network namespace and its displays.
    # Xvfb writes its display number to the pipe once it accepts clients, or closes it on failure.
    mkfifo -m 666 "$root/tmp/display"
    install -d -m 1777 "$root/tmp/.X11-unix"
    as_user Xvfb -displayfd 1 -nolisten tcp -nolisten local -screen 0 1024x768x24 \
        >"$root/tmp/display" 2>"$root/tmp/xvfb.log" &
    local xvfb=$!
    local display=
    read -r -t 30 display <"$root/tmp/display" || true
    if [[ -z $display ]]; then
        fail "Xvfb did not start in the clean root: $(tail -5 "$root/tmp/xvfb.log")"
    else
        as_user env DISPLAY=":$display" tellura >"$root/tmp/app.log" 2>&1 &
        local app=$!
        if ! as_user env DISPLAY=":$display" timeout 60 \
            xdotool search --sync --onlyvisible --name "^$window_title\$" >/dev/null; then
            fail "the window '$window_title' did not show: $(tail -20 "$root/tmp/app.log")"
        fi
        kill "$app" 2>/dev/null || true
        wait "$app" || true
    fi
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" || true

    # Superseded archives go; the rest is kept for the next run.
    apt_get autoclean || return 1
    return $((failures > 0))
}

# Inside the namespaces: a copy of the cached root in SCRATCH/root (in memory when there is room:
# nothing to delete afterwards, no disk writes), the checks, then this run's downloads kept.
inside() {
    local scratch=$1 tarball=$2 cache_dir=$3 version=$4
    local root=$scratch/root file
    mkdir "$root"
    local available_kb
    available_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
    if ((available_kb > 8 * 1024 * 1024)); then
        mount -t tmpfs -o size=6g,mode=755 tmpfs "$root"
    fi
    tar -C "$root" -xf "$tarball"
    cp -L /etc/resolv.conf "$root/etc/resolv.conf"
    mkdir "$root/tmp/package"
    cp "$scratch"/out/tellura_*.deb "$root/tmp/package/"
    cp "$scratch/elements" "$root/tmp/elements"
    exec {lock}>"$cache_dir/lock"
    flock "$lock"
    # The downloads of earlier runs (apt checks each against today's lists).
    for file in "$cache_dir/archives"/*.deb; do
        [[ -e $file ]] || continue
        ln "$file" "$root/var/cache/apt/archives/" 2>/dev/null ||
            cp "$file" "$root/var/cache/apt/archives/"
    done
    flock -u "$lock"

    local status=0
    check_root "$root" "$version" || status=$?

    # What this run downloaded is kept, what apt cleaned away goes.
    flock "$lock"
    for file in "$root/var/cache/apt/archives"/*.deb; do
        [[ -e $file && ! -e $cache_dir/archives/$(basename "$file") ]] || continue
        ln "$file" "$cache_dir/archives/" 2>/dev/null || cp "$file" "$cache_dir/archives/"
    done
    if ((status == 0)); then
        for file in "$cache_dir/archives"/*.deb; do
            [[ -e $file ]] || continue
            [[ -e $root/var/cache/apt/archives/$(basename "$file") ]] || rm -f "$file"
        done
    fi
    flock -u "$lock"
    return "$status"
}

if [[ ${1:-} == --inside ]]; then
    shift
    inside "$@"
    exit
fi

source_dir=$1
build_dir=$2
version=$3
cache_dir=${TELLURA_TEST_ROOT_CACHE:-/var/cache/tellura-test-root}
here=$(cd "$(dirname "$0")" && pwd)

# Without root or the mirror the test cannot run here: a skip saying why, a failure under CI.
cannot_run() {
    if [[ -n ${CI:-} ]]; then
        echo "FAIL: $1 (CI is set, so this is a failure, not a skip)" >&2
        exit 1
    fi
    echo "SKIP: $1" >&2
    exit 77
}
((EUID == 0)) || cannot_run "the clean-root package test needs root (debootstrap, chroot, mounts)"
for tool in debootstrap unshare chroot wget flock; do
    command -v "$tool" >/dev/null || cannot_run "$tool is missing (scripts/setup.sh installs it)"
done

sources=$(python3 "$here/debian_sources.py") || cannot_run "this machine's apt names no Debian 12 archive"
mirror=$(awk 'NR == 1 { print $2 }' <<<"$sources")

scratch=$(mktemp -d /var/tmp/tellura-clean-root.XXXXXX)
cleanup() {
    # Nothing is mounted under the scratch folder outside the namespaces; --one-file-system is
    # the guard should that ever change.
    rm -rf --one-file-system "$scratch"
}
trap cleanup EXIT

release=$scratch/Release
wget -q -T 30 -t 2 -O "$release" "$mirror/dists/bookworm/Release" ||
    cannot_run "the Debian mirror $mirror (from /etc/apt/sources.list*) cannot be reached"

# Every element and plugin that the sources name, read before the slow steps.
python3 "$here/gst_elements.py" "$source_dir/src" >"$scratch/elements"

(cd "$build_dir" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
}
debs=("$scratch"/out/tellura_*.deb)
[[ -f ${debs[0]} && ${#debs[@]} == 1 ]] || {
    echo "FAIL: expected one tellura_*.deb from cpack, found: ${debs[*]}" >&2
    exit 1
}
[[ $(basename "${debs[0]}") == "tellura_${version}_amd64.deb" ]] || {
    echo "FAIL: cpack made $(basename "${debs[0]}"), not version $version" >&2
    exit 1
}

mkdir -p "$cache_dir/archives"
exec {lock}>"$cache_dir/lock"
make_root() {
    local new=$scratch/new
    echo "debootstrap --variant=minbase bookworm from $mirror (cached as $tarball)" >&2
    unshare --mount --propagation private \
        debootstrap --variant=minbase bookworm "$new" "$mirror" >"$scratch/debootstrap.log" 2>&1 || {
        tail -20 "$scratch/debootstrap.log" >&2
        if grep -qiE 'failed to (download|retrieve)|couldn.t download|unable to fetch' \
            "$scratch/debootstrap.log"; then
            cannot_run "debootstrap could not fetch from $mirror"
        fi
        echo "FAIL: debootstrap --variant=minbase bookworm failed" >&2
        exit 1
    }
    printf '%s\n' "$sources" >"$new/etc/apt/sources.list"
    # A test root that is thrown away needs no fsync after every file, nor manuals, translations
    # and documentation, the bulk of the files that its packages would write.
    printf '%s\n' force-unsafe-io path-exclude=/usr/share/man/* path-exclude=/usr/share/locale/* \
        path-exclude=/usr/share/doc/* >"$new/etc/dpkg/dpkg.cfg.d/tellura-test-root"
    rm -rf "$new/var/cache/apt/archives/"*.deb
    tar -C "$new" -cf "$tarball.part" .
    mv "$tarball.part" "$tarball"
    rm -rf --one-file-system "$new"
    # Roots made for an earlier Release file or recipe are not used again.
    find "$cache_dir" -maxdepth 1 -name 'bookworm-minbase-*.tar*' ! -name "$(basename "$tarball")" \
        -delete
}
# A new Release file or a change to how the root is made means a new root.
key=$({
    cat "$release"
    declare -f make_root
    echo "$sources"
} | sha256sum | cut -c1-16)
tarball=$cache_dir/bookworm-minbase-$key.tar

{
    flock "$lock"
    [[ -f $tarball ]] || make_root
    flock -u "$lock"
}

status=0
unshare --pid --fork --mount --propagation private \
    bash "$0" --inside "$scratch" "$tarball" "$cache_dir" "$version" || status=$?

if ((status != 0)); then
    echo "the package failed on the clean Debian 12 root" >&2
    exit 1
fi
echo "package $(basename "${debs[0]}"): installs and runs on a clean Debian 12 root"
