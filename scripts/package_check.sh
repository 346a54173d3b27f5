#!/usr/bin/env bash
# Builds the Debian package of a release build, installs it into a scratch
# root with dpkg, runs the installed kolm from there, and removes it again:
# the package must install, run and remove cleanly, leaving no file behind.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}/package
jobs=${JOBS:-2}

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKOLM_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" --target kolm >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kolm_*.deb)
echo "package: $deb"
dpkg-deb --info "$deb" >/dev/null

root=$(mktemp -d /tmp/kolm-pkgroot.XXXXXX)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless)

log="$root/dpkg.log"
"${dpkg_root[@]}" -i "$deb" >"$log" 2>&1 || { cat "$log"; exit 1; }
for f in usr/bin/kolm usr/share/man/man1/kolm.1 usr/share/doc/kolm/LICENSE \
         usr/share/doc/kolm/README.md usr/share/bash-completion/completions/kolm \
         usr/share/zsh/vendor-completions/_kolm usr/share/fish/vendor_completions.d/kolm.fish; do
  [ -f "$root/$f" ] || { echo "missing after install: /$f"; exit 1; }
done
"$root/usr/bin/kolm" version | head -1
"$root/usr/bin/kolm" version | grep -q "Apache License, Version 2.0"
"$root/usr/bin/kolm" compress --help >/dev/null

"${dpkg_root[@]}" -r kolm >"$log" 2>&1 || { cat "$log"; exit 1; }
left=$(find "$root/usr" -type f 2>/dev/null | head -5 || true)
if "${dpkg_root[@]}" -s kolm >/dev/null 2>&1 && "${dpkg_root[@]}" -s kolm | grep -q '^Status: install'; then
  echo "still registered after removal"; exit 1
fi
if [ -n "$left" ]; then
  echo "left after removal:"; echo "$left"; exit 1
fi
echo "package installs, runs and removes cleanly"
