#!/usr/bin/env bash
# End-to-end benchmark of a tree of many small files: `kolm compress` and
# `kolm extract` side by side with `tar -c | zstd -T0` and `zstd -d | tar -x`
# of the same tree, with wall time and peak memory of each.
#
#   [FILES=n] bench/e2e_trees.sh [KOLM] [WORKDIR]
#     KOLM     the kolm binary   (default: build/release/kolm; `make release` builds it)
#     WORKDIR  scratch space     (default: /tmp/kolm-e2e-trees; never inside the repository)
#     FILES    files in the tree (default 200000)
#
# The tree: FILES files of 0 to 4 KiB of text-like lines in directories of
# 1000, with a few links and modes other than 0644, made once by a fixed
# generator. Every timing starts with the page cache warm and dirty data
# synced. kolm makes the archive and every extracted file durable before it
# is published; tar and zstd do not, so their times are shown with and
# without a `sync` of what they wrote. Peak memory is the maximum resident
# set size (GNU time; for a pipeline, its largest process).
set -euo pipefail
kolm=$(realpath "${1:-build/release/kolm}")
work=${2:-/tmp/kolm-e2e-trees}
files=${FILES:-200000}
command -v /usr/bin/time >/dev/null || { echo "needs GNU time: apt-get install time" >&2; exit 1; }
command -v zstd >/dev/null || { echo "needs zstd: apt-get install zstd" >&2; exit 1; }
[ -x "$kolm" ] || { echo "no kolm binary at $kolm (make release)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
python3 - "$work/tree" "$files" <<'EOF'
import os, random, sys
root, n = sys.argv[1], int(sys.argv[2])
rng = random.Random(2027)
words = [w.strip() for w in open('/usr/share/dict/words')] if os.path.exists('/usr/share/dict/words') else \
    [f"word{i}" for i in range(5000)]
for i in range(n):
    d = os.path.join(root, f"d{i // 1000:04d}")
    if i % 1000 == 0:
        os.makedirs(d)
    p = os.path.join(d, f"f{i % 1000:03d}.txt")
    size = rng.randrange(0, 4096)
    text = []
    while sum(len(t) for t in text) < size:
        text.append(" ".join(rng.choice(words) for _ in range(8)) + "\n")
    with open(p, "w") as f:
        f.write("".join(text)[:size])
    if i % 97 == 0:
        os.chmod(p, 0o755)
    if i % 1009 == 0:
        os.symlink(f"f{(i + 1) % 1000:03d}.txt", os.path.join(d, f"link{i % 1000:03d}"))
EOF
cd "$work"
bytes=$(du -sb tree | cut -f1)
tar -cf - tree | cat >/dev/null  # warm the page cache

timed() {  # label, command...: prints "label seconds peak_kib"
  local label=$1
  shift
  sync
  /usr/bin/time -f "%e %M" -o time.log "$@" >/dev/null 2>run.log || { cat run.log >&2; exit 1; }
  local t0 t1
  t0=$(date +%s.%N); sync; t1=$(date +%s.%N)
  read -r e m <time.log
  printf "%-34s %8.2f s %8.2f s %9d KiB\n" "$label" "$e" \
    "$(awk -v e="$e" -v a="$t0" -v b="$t1" 'BEGIN {print e + b - a}')" "$m"
}

echo "tree: $files files, $(find tree -type d | wc -l) directories, $((bytes / 1048576)) MiB"
printf "%-34s %10s %10s %13s\n" "" "time" "with sync" "peak memory"
rm -f t.kolm t.tar.zst
timed "kolm compress" "$kolm" compress t.kolm tree
timed "tar -c | zstd -T0" sh -c 'tar -cf - tree | zstd -T0 -q -o t.tar.zst'
echo "sizes: kolm $(stat -c %s t.kolm) B, tar|zstd $(stat -c %s t.tar.zst) B"
rm -rf x-kolm x-tar
mkdir x-kolm x-tar
timed "kolm extract" "$kolm" extract -o x-kolm t.kolm
timed "zstd -d | tar -x" sh -c 'zstd -d -q -c t.tar.zst | tar -xf - -C x-tar'
diff -r --no-dereference tree x-kolm/tree && echo "kolm round trip: diff clean"
