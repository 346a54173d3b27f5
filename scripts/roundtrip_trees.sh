#!/usr/bin/env bash
# Round trip of real trees: each SOURCE is copied (cp -a keeps links, modes
# and times), compressed, extracted, and compared: content and links with
# diff -r --no-dereference, and the type, permission bits and modification
# time (to 100 ns) of every file, link and directory. Setuid and setgid bits
# are not restored by design and are left out of the comparison.
#
# usage: scripts/roundtrip_trees.sh KOLM [--solid] SOURCE...
set -euo pipefail

kolm=$(realpath "$1")
shift
mode=()
if [[ "${1:-}" == "--solid" ]]; then
  mode=(--solid)
  shift
fi

compare_py=$(cat <<'EOF'
import os, stat, sys
a, b = sys.argv[1], sys.argv[2]
def scan(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root, followlinks=False):
        for name in dirnames + filenames:
            p = os.path.join(dirpath, name)
            st = os.lstat(p)
            perms = stat.S_IMODE(st.st_mode) & ~0o6000
            out[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), perms, st.st_mtime_ns // 100)
    return out
x, y = scan(a), scan(b)
bad = 0
for k in sorted(set(x) | set(y)):
    if x.get(k) != y.get(k):
        bad += 1
        if bad <= 20:
            print("differs:", k, x.get(k), y.get(k))
top_a, top_b = os.lstat(a), os.lstat(b)
if (top_a.st_mode, top_a.st_mtime_ns // 100) != (top_b.st_mode, top_b.st_mtime_ns // 100):
    bad += 1
    print("differs: the top directory")
print(f"{len(x)} names compared, {bad} differ")
sys.exit(1 if bad else 0)
EOF
)

status=0
for src in "$@"; do
  work=$(mktemp -d /tmp/kolm-roundtrip.XXXXXX)
  mkdir "$work/src"
  cp -a "$src/." "$work/src/"
  # The copy's top directory keeps the source's mode and time too.
  chmod --reference="$src" "$work/src"
  touch -h --reference="$src" "$work/src"
  (
    cd "$work"
    /usr/bin/time -o time.log -a -f "  compress: %e s, peak %M KiB" "$kolm" compress "${mode[@]}" a.kolm src \
      >/dev/null 2>compress.log || { tail -5 compress.log; exit 1; }
    grep -E "Warning|Skipped|Note" compress.log | tail -5 || true
    /usr/bin/time -o time.log -a -f "  extract:  %e s, peak %M KiB" "$kolm" extract -o out a.kolm \
      >/dev/null 2>extract.log || { tail -5 extract.log; exit 1; }
    for log in compress.log extract.log; do grep -v "^$" "$log" | tail -n 1; done
    cat time.log
  ) >"$work/run.log" || status=1
  echo "== $src ${mode[*]}"
  cat "$work/run.log"
  if diff -r --no-dereference "$work/src" "$work/out/src" >"$work/diff.log" 2>&1; then
    echo "  diff -r --no-dereference: clean"
  else
    echo "  diff -r --no-dereference: $(wc -l <"$work/diff.log") line(s)"; head -5 "$work/diff.log"
    status=1
  fi
  python3 -c "$compare_py" "$work/src" "$work/out/src" | tail -21 || status=1
  rm -rf "$work"
done
exit $status
