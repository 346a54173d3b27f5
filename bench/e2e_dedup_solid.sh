#!/usr/bin/env bash
# End-to-end figures for deduplication and solid mode on real source trees.
#
#   bench/e2e_dedup_solid.sh [KOLM] [SOURCE] [WORKDIR]
#     KOLM     the kolm binary   (default: build/release/kolm; `make release` builds it)
#     SOURCE   the source tree   (default: /work/corpus/linux-source-6.1)
#     WORKDIR  scratch space     (default: /tmp/kolm-e2e-dedup-solid; never inside the repository)
#   SUBTREES   subdirectories of SOURCE to use (default: "fs kernel"; they
#              must hold only regular files with portable names)
#
# Three trees are built from hard links (cp -al; a copy where links are not
# possible): one/ holds the subtrees once, dup/ holds them twice (dup/a and
# dup/b). Measured, each timing the fastest of RUNS (default 3) runs with
# the page cache warm:
#   1. dup/ with and without --dedup: archive sizes; the dedup archive must be
#      at most 0.55 x the plain one. The dedup archive is extracted and
#      compared with the tree.
#   2. one/ (no duplicate blocks) with and without --dedup at the same block
#      size (256 KiB, the size --dedup picks at level 7): the time dedup adds
#      (SHA-256 of every block, the table) must be at most 15 %. The plain run
#      at its own default block size (4 MiB) is shown as well.
#   3. one/ (many small files) per file and with --solid: solid must be
#      smaller. The solid archive is extracted and compared with the tree.
# Every run uses one thread, the way --dedup and --solid always run.
# Output: a table on standard output; exit status 1 when a bound is missed.
set -euo pipefail
kolm=$(realpath "${1:-build/release/kolm}")
src=${2:-/work/corpus/linux-source-6.1}
work=${3:-/tmp/kolm-e2e-dedup-solid}
subtrees=${SUBTREES:-fs kernel}
runs=${RUNS:-3}
command -v /usr/bin/time >/dev/null || { echo "needs GNU time: apt-get install time" >&2; exit 1; }
[ -x "$kolm" ] || { echo "no kolm binary at $kolm (make release)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/one" "$work/dup/a" "$work/dup/b" "$work/out"
for s in $subtrees; do
  for dest in one dup/a dup/b; do
    mkdir -p "$(dirname "$work/$dest/$s")"
    cp -al "$src/$s" "$work/$dest/$s" 2>/dev/null || cp -a "$src/$s" "$work/$dest/$s"
  done
done
find "$work/one" "$work/dup" -type l -delete
files=$(find "$work/one" -type f | wc -l)
bytes=$(find "$work/one" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
tar cf - -C "$work" one dup | cat >/dev/null  # warm the page cache
sync

# best_of NAME TREE OPTIONS...: compresses TREE with OPTIONS into
# out/NAME.kolm RUNS times and prints the fastest wall time in seconds; the
# peak resident size of that run (KiB) goes to out/NAME.rss.
best_of() {
  local name=$1 tree=$2 best="" e m
  shift 2
  for _ in $(seq "$runs"); do
    rm -f "$work/out/$name.kolm"
    (cd "$work" && /usr/bin/time -f "%e %M" -o "$work/time" "$kolm" compress -t 1 "$@" \
      "out/$name.kolm" "$tree" >/dev/null 2>"$work/kolm.err") || { cat "$work/kolm.err" >&2; exit 1; }
    read -r e m <"$work/time"
    if [ -z "$best" ] || awk -v a="$e" -v b="$best" 'BEGIN {exit !(a < b)}'; then
      best=$e
      echo "$m" >"$work/out/$name.rss"
    fi
  done
  echo "$best"
}
size_of() { stat -c %s "$work/out/$1.kolm"; }
row() { printf '%-32s %12s %9s %9s\n' "$1" "$(size_of "$2")" "$3" "$(($(cat "$work/out/$2.rss") / 1024))"; }
roundtrip() {
  rm -rf "$work/x"
  "$kolm" extract -o "$work/x" "$work/out/$1.kolm" >/dev/null 2>"$work/kolm.err" ||
    { cat "$work/kolm.err" >&2; exit 1; }
  diff -r "$work/$2" "$work/x/$2" >/dev/null || { echo "$1: extracted tree differs" >&2; exit 1; }
}
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
verdict() { awk -v v="$1" -v lim="$2" 'BEGIN {print (v <= lim) ? "ok" : "MISSED"}'; }
status=0

t_dup_plain=$(best_of dup-plain dup)
t_dup_dedup=$(best_of dup-dedup dup --dedup)
roundtrip dup-dedup dup
s_dup_plain=$(size_of dup-plain)
s_dup_dedup=$(size_of dup-dedup)
r_dup=$(div "$s_dup_dedup" "$s_dup_plain")

t_one_b256=$(best_of one-b256 one -b 262144)
t_one_dedup=$(best_of one-dedup one --dedup)
t_one_plain=$(best_of one-plain one)
over=$(awk -v d="$t_one_dedup" -v p="$t_one_b256" 'BEGIN {printf "%.3f", (d - p) / p}')

t_one_solid=$(best_of one-solid one --solid)
roundtrip one-solid one
s_one_plain=$(size_of one-plain)
s_one_solid=$(size_of one-solid)
r_solid=$(div "$s_one_solid" "$s_one_plain")

echo "source: $src ($subtrees)  one/: $files files, $bytes bytes  dup/: twice that"
echo "kolm: $("$kolm" --version 2>&1 | head -1)  runs: best of $runs, one thread"
printf '%-32s %12s %9s %9s\n' run bytes seconds "peak MiB"
row "dup/ per file (4 MiB blocks)" dup-plain "$t_dup_plain"
row "dup/ --dedup (256 KiB blocks)" dup-dedup "$t_dup_dedup"
row "one/ per file (4 MiB blocks)" one-plain "$t_one_plain"
row "one/ per file -b 262144" one-b256 "$t_one_b256"
row "one/ --dedup (256 KiB blocks)" one-dedup "$t_one_dedup"
row "one/ --solid (4 MiB blocks)" one-solid "$t_one_solid"
v=$(verdict "$r_dup" 0.55)
[ "$v" = ok ] || status=1
echo "dedup size on dup/: $r_dup x plain (bound 0.55): $v"
v=$(verdict "$over" 0.15)
[ "$v" = ok ] || status=1
echo "dedup time on one/: $(awk -v o="$over" 'BEGIN {printf "%+.1f", o * 100}') % over the same block size (bound 15 %): $v"
v=$(verdict "$r_solid" 0.999999)
[ "$v" = ok ] || status=1
echo "solid size on one/: $r_solid x per file (must be below 1): $v"
exit $status
