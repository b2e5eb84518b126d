#!/usr/bin/env bash
# The Debian package as a customer's machine gets it: packed by CPack from the build, its control
# fields and files read back with dpkg-deb, the desktop entry and the AppStream metainfo validated
# with the tools that software centres use, then unpacked into a scratch root whose program must
# answer --version and --help without a display.
# A build that trusts an extra CA (TELLURA_EXTRA_CA_FILE, the development flavour) must refuse to
# become a package.
# Usage: package_test.sh SOURCE_DIR BUILD_DIR VERSION APP_ID
set -euo pipefail
source_dir=$1
build_dir=$2
version=$3
app_id=$4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# Packed into the scratch folder, so the test leaves the build's own package alone.
(cd "$build_dir" && cpack -G DEB -B "$scratch/out" >"$scratch/cpack.log" 2>&1) || {
    cat "$scratch/cpack.log" >&2
    echo "FAIL: cpack -G DEB failed" >&2
    exit 1
}
debs=("$scratch"/out/tellura_*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
    echo "FAIL: expected one tellura_*.deb, found: ${debs[*]}" >&2
    exit 1
fi
deb=${debs[0]}
[[ $(basename "$deb") == "tellura_${version}_amd64.deb" ]] ||
    fail "package file is $(basename "$deb"), expected tellura_${version}_amd64.deb"

[[ $(dpkg-deb -f "$deb" Package) == tellura ]] || fail "Package field is not tellura"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "Version field is not $version"

# Depends comes from dpkg-shlibdeps over the program: the libraries it links must be there with
# their Debian package names, and so must the GStreamer plugins that no linker sees.
depends=$(dpkg-deb -f "$deb" Depends)
for package in libc6 libwebkit2gtk-4.1-0 libgtk-3-0 libopenh264-7 libgstreamer1.0-0 \
    libgstreamer-plugins-bad1.0-0 libcurl4 libsodium23 libxtst6 \
    gstreamer1.0-plugins-bad gstreamer1.0-nice gstreamer1.0-pipewire glib-networking \
    ca-certificates; do
    [[ ", $depends," == *", $package "* || ", $depends," == *", $package,"* ]] ||
        fail "Depends lacks $package: $depends"
done
recommends=$(dpkg-deb -f "$deb" Recommends)
[[ $recommends == "xdg-desktop-portal-gnome | xdg-desktop-portal-backend" ]] ||
    fail "Recommends is '$recommends', expected a portal backend"

# Exactly the product's files: no tellura-invoke, development server, test or benchmark.
dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort >"$scratch/files"
{
    echo usr/bin/tellura
    echo "usr/share/applications/$app_id.desktop"
    echo usr/share/doc/tellura/copyright
    for size in 16 24 32 48 64 128 256; do
        echo "usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    done
    echo "usr/share/metainfo/$app_id.metainfo.xml"
} | sort >"$scratch/expected"
diff -u "$scratch/expected" "$scratch/files" >&2 || fail "the package's files differ from the list"

root=$scratch/root
dpkg -x "$deb" "$root"

desktop=$root/usr/share/applications/$app_id.desktop
desktop-file-validate "$desktop" >&2 || fail "desktop-file-validate refuses $app_id.desktop"
grep -qx 'Exec=tellura' "$desktop" || fail "the desktop entry does not start tellura"
grep -qx "Icon=$app_id" "$desktop" || fail "the desktop entry's icon is not $app_id"
# validate-tree also checks that the metainfo's launchable names the installed desktop entry.
appstreamcli validate-tree --no-net "$root" >&2 || fail "appstreamcli validate-tree refuses the tree"

for size in 16 24 32 48 64 128 256; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png
    # PNG signature, then the IHDR chunk's width and height as big-endian 32-bit numbers.
    header=$(od -An -tx1 -N24 "$icon" | tr -d ' \n')
    expected=$(printf '89504e470d0a1a0a0000000d49484452%08x%08x' "$size" "$size")
    [[ $header == "$expected" ]] || fail "the ${size} px icon is not a ${size}x${size} PNG: $header"
done

program=$root/usr/bin/tellura
if readelf -d "$program" | grep -qE 'RPATH|RUNPATH'; then
    fail "the installed program carries a library search path: $(readelf -d "$program" | grep PATH)"
fi
run() { env -u DISPLAY -u WAYLAND_DISPLAY -u JOURNAL_STREAM HOME="$scratch" "$program" "$@" </dev/null; }
out=$(run --version 2>"$scratch/err") || fail "tellura --version exited with $?"
[[ $out == "tellura $version" ]] || fail "tellura --version printed '$out'"
[[ ! -s $scratch/err ]] || fail "tellura --version wrote to stderr: $(cat "$scratch/err")"
out=$(run --help 2>"$scratch/err") || fail "tellura --help exited with $?"
[[ $out == "Usage: tellura "* ]] || fail "tellura --help printed '$out'"

# The development flavour: configured (not built) in the scratch folder with an extra CA.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=extra-ca \
    -keyout "$scratch/ca-key.pem" -out "$scratch/ca.pem" -days 1 2>/dev/null
cmake -S "$source_dir" -B "$scratch/dev" -G Ninja -DTELLURA_BUILD_TESTS=OFF \
    -DTELLURA_EXTRA_CA_FILE="$scratch/ca.pem" >"$scratch/dev-configure.log" 2>&1 ||
    fail "configuring a build with TELLURA_EXTRA_CA_FILE failed: $(tail -5 "$scratch/dev-configure.log")"
if (cd "$scratch/dev" && cpack -G DEB -B "$scratch/dev-out") >"$scratch/dev-cpack.log" 2>&1; then
    fail "cpack made a package from a build that trusts an extra CA"
fi
grep -q 'No package from this build: it trusts an extra CA' "$scratch/dev-cpack.log" ||
    fail "cpack did not say why it refused: $(cat "$scratch/dev-cpack.log")"
if compgen -G "$scratch/dev-out/*.deb" >/dev/null; then
    fail "a .deb was written for the build that trusts an extra CA"
fi

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $(basename "$deb"): all checks passed"
