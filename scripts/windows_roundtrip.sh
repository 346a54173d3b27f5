#!/usr/bin/env bash
# Cross-platform round trips: an archive made by the Linux build is listed,
# tested and extracted by the Windows build (run under wine), and the other
# way round, for each kind of archive: per file, solid, deduplicated,
# password-encrypted, post-quantum (--pq) and disk image. Each extracted tree
# (or restored image) must equal the input byte for byte, and both builds
# must list the same entries.
#
#   scripts/windows_roundtrip.sh LINUX_KOLM WINDOWS_KOLM_EXE
#
# A kind the Linux build itself cannot round-trip yet (encryption before it
# is wired into the writers) is reported as skipped; every other failure
# fails the script.
set -uo pipefail

linux_kolm=$(realpath "$1")
windows_kolm=$(realpath "$2")
wine=${WINE:-$(command -v wine64 || command -v wine || echo /usr/lib/wine/wine64)}
export WINEDEBUG=-all

work=$(mktemp -d /tmp/kolm-roundtrip.XXXXXX)
# A scratch wine prefix of our own unless the caller gives one; its server is
# waited for before it is removed.
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX="$work/wine"
  trap '"$(dirname "$wine")/wineserver" -w 2>/dev/null; rm -rf "$work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
cd "$work" || exit 1

# A small tree: text that compresses, random bytes that do not, an empty
# file, a repeated block for deduplication, names with non-ASCII letters.
mkdir -p tree/src/deep/er tree/copy "tree/Grüße"
seq 1 30000 > tree/src/numbers.txt
head -c 400000 /dev/urandom > tree/src/noise.bin
cp tree/src/noise.bin tree/copy/noise.bin
: > tree/src/deep/er/empty
printf 'ünïcödé\n' > "tree/Grüße/naïve.txt"
printf 'correct horse battery staple\n' > pw.txt

run_linux() { "$linux_kolm" "$@"; }
run_windows() { "$wine" "$windows_kolm" "$@"; }

# Post-quantum keys: one pair from each build, so each build also reads the
# other's key files.
run_linux keygen -o linux.key >/dev/null 2>&1 && run_linux keygen --pub -k linux.key -o linux.pub >/dev/null 2>&1
run_windows keygen -o windows.key >/dev/null 2>&1 && run_windows keygen --pub -k windows.key -o windows.pub >/dev/null 2>&1

failures=0
# Entry lines of `list`: what follows the table's rule, without the header
# that names the archive, with the line ends of either platform.
entries() { tr -d '\r' | sed -n '/^ ---/,$p'; }

# round_trip NAME MAKER READER "compress options" "reader options"
round_trip() {
  local name=$1 maker=$2 reader=$3 copts=$4 ropts=$5
  local arc="$name.$maker.kolm" out="out.$name.$maker"
  rm -rf "$arc" "$out"
  # shellcheck disable=SC2086
  if ! "run_$maker" compress $copts "$arc" tree >"$arc.log" 2>&1 || [ ! -f "$arc" ]; then
    echo "FAIL $name: the $maker build made no archive"; sed 's/^/    /' "$arc.log"
    failures=$((failures + 1)); return
  fi
  # shellcheck disable=SC2086
  if ! "run_$reader" test $ropts "$arc" >"$arc.test" 2>&1; then
    echo "FAIL $name: the $reader build does not pass the $maker build's archive"
    sed 's/^/    /' "$arc.test"; failures=$((failures + 1)); return
  fi
  # shellcheck disable=SC2086
  if ! "run_$reader" extract $ropts -o "$out" "$arc" >"$arc.extract" 2>&1; then
    echo "FAIL $name: the $reader build cannot extract the $maker build's archive"
    sed 's/^/    /' "$arc.extract"; failures=$((failures + 1)); return
  fi
  if ! diff -r tree "$out/tree" >"$arc.diff" 2>&1; then
    echo "FAIL $name: $maker -> $reader extracted tree differs"; sed 's/^/    /' "$arc.diff"
    failures=$((failures + 1)); return
  fi
  # shellcheck disable=SC2086
  run_linux list $ropts "$arc" 2>/dev/null | entries >"$arc.list.linux"
  # shellcheck disable=SC2086
  run_windows list $ropts "$arc" 2>/dev/null | entries >"$arc.list.windows"
  if ! grep -q 'naïve.txt' "$arc.list.linux" ||
     ! diff "$arc.list.linux" "$arc.list.windows" >"$arc.list" 2>&1; then
    echo "FAIL $name: the two builds list the $maker build's archive differently"
    sed 's/^/    /' "$arc.list"; failures=$((failures + 1)); return
  fi
  echo "ok   $name: $maker -> $reader"
}

# supported "compress options" "reader options": whether the Linux build
# round-trips this kind of archive by itself.
supported() {
  rm -rf probe.kolm probe.out
  # shellcheck disable=SC2086
  run_linux compress $1 probe.kolm tree >/dev/null 2>&1 &&
    run_linux extract $2 -o probe.out probe.kolm >/dev/null 2>&1 && diff -r tree probe.out/tree >/dev/null 2>&1
}

kinds=(
  "per-file||"
  "solid|--solid|"
  "dedup|--dedup|"
  "password|--pass-file pw.txt|--pass-file pw.txt"
)
for kind in "${kinds[@]}"; do
  IFS='|' read -r name copts ropts <<<"$kind"
  if ! supported "$copts" "$ropts"; then
    echo "skip $name: the Linux build does not make such archives yet"; continue
  fi
  round_trip "$name" linux windows "$copts" "$ropts"
  round_trip "$name" windows linux "$copts" "$ropts"
done

# --pq: the archive is made for the reader's public key, opened with its
# private key.
if [ -f linux.pub ] && supported "--pq linux.pub" "--pq linux.key"; then
  if [ -f windows.pub ]; then
    round_trip pq linux windows "--pq windows.pub" "--pq windows.key"
    round_trip pq windows linux "--pq linux.pub" "--pq linux.key"
  else
    echo "FAIL pq: the Windows build made no key pair"; failures=$((failures + 1))
  fi
else
  echo "skip pq: the Linux build does not make such archives yet"
fi

# A command-line argument beyond ASCII reaches kolm.exe through the wide
# command line and names the same directory.
rm -f args.kolm
if run_windows compress args.kolm "tree/Grüße" >args.log 2>&1 &&
   run_linux list args.kolm 2>/dev/null | grep -q 'tree/Grüße/naïve.txt'; then
  echo "ok   non-ASCII argument: windows"
else
  echo "FAIL non-ASCII argument: windows"; sed 's/^/    /' args.log
  failures=$((failures + 1))
fi

# extract -O writes a file's bytes to standard output unchanged: no line end
# of a text file becomes CR LF.
if run_windows extract -O per-file.linux.kolm tree/src/numbers.txt > numbers.out 2>numbers.log &&
   cmp -s tree/src/numbers.txt numbers.out; then
  echo "ok   extract to standard output: windows"
else
  echo "FAIL extract to standard output: windows"; sed 's/^/    /' numbers.log
  failures=$((failures + 1))
fi

# What only POSIX trees hold, read on Windows as a Windows reader reads it:
# a symbolic link becomes a small file holding its target, an empty
# directory is made, modes are not applied.
mkdir -p posix/tree/empty
printf 'data\n' > posix/tree/file
ln -s file posix/tree/link
chmod 0600 posix/tree/file
for mode in "" --solid; do
  rm -rf posix.kolm out.posix
  # shellcheck disable=SC2086
  (cd posix && run_linux compress $mode ../posix.kolm tree >../posix.log 2>&1)
  if run_windows extract -o out.posix posix.kolm >posix.extract 2>&1 &&
     [ "$(cat out.posix/tree/link 2>/dev/null)" = "file" ] && [ ! -L out.posix/tree/link ] &&
     [ -d out.posix/tree/empty ] && cmp -s posix/tree/file out.posix/tree/file; then
    echo "ok   posix tree${mode:+ $mode}: linux -> windows (link as its target, empty directory made)"
  else
    echo "FAIL posix tree${mode:+ $mode}: linux -> windows"; sed 's/^/    /' posix.log posix.extract
    failures=$((failures + 1))
  fi
done

# Disk images: backed up by one build, restored by the other into a new
# image file that must equal the original byte for byte.
{ head -c 1048576 /dev/zero; seq 1 200000; head -c 700000 /dev/urandom; head -c 524288 /dev/zero; } > disk.img
disk_round_trip() {
  local maker=$1 reader=$2 arc="disk.$1.kolm" out="restored.$1.img"
  rm -f "$arc" "$out"
  if ! "run_$maker" disk backup "$arc" disk.img >"$arc.log" 2>&1; then
    echo "FAIL disk: the $maker build cannot back up the image"; sed 's/^/    /' "$arc.log"
    failures=$((failures + 1)); return
  fi
  if ! "run_$reader" disk restore "$arc" "$out" >"$arc.restore" 2>&1 || ! cmp -s disk.img "$out"; then
    echo "FAIL disk: $maker -> $reader restored image differs"; sed 's/^/    /' "$arc.restore"
    failures=$((failures + 1)); return
  fi
  echo "ok   disk: $maker -> $reader"
}
disk_round_trip linux windows
disk_round_trip windows linux

if [ "$failures" -ne 0 ]; then
  echo "$failures cross-platform round trip(s) failed"
  exit 1
fi
echo "all cross-platform round trips passed"
