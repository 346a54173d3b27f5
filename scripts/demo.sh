#!/usr/bin/env bash
# Runs the freshly built kolm on a real round trip: compress a directory that
# every Debian machine has, list and test the archive, extract it into a
# temporary directory and compare the result with the original. Fails loudly
# when anything differs.
set -euo pipefail
kolm=${1:?usage: demo.sh path/to/kolm}
kolm=$(realpath "$kolm")
src=/usr/share/common-licenses

work=$(mktemp -d /tmp/kolm-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

"$kolm" version
# The licence directory holds symbolic links (GFDL -> GFDL-1.3, ...); kolm
# archives regular files only and refuses links, so the demo archives a copy
# in which every link is replaced by the file it names.
cp -rL "$src" licenses

echo "== compress"
"$kolm" compress -c "kolm demo: $src" demo.kolm licenses
echo "== list"
"$kolm" list demo.kolm
echo "== test"
"$kolm" test demo.kolm
echo "== extract"
"$kolm" extract -o restored demo.kolm
echo "== info"
"$kolm" info demo.kolm

if ! diff -r licenses restored/licenses; then
  echo "DEMO FAILED: the extracted tree differs from the original" >&2
  exit 1
fi
if find "$work" -name '.kolm-*' | grep -q .; then
  echo "DEMO FAILED: a temporary file was left behind" >&2
  exit 1
fi
echo "== demo OK: $(find restored -type f | wc -l) files extracted and identical to the original"
