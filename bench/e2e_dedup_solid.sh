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
# dup/b). Every run below is repeated in RUNS (default 5) rounds, one run of
# each per round, with the page cache warm; a run's time is its fastest
# round (wall clock). Measured:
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
runs=${RUNS:-5}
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

# once NAME TREE OPTIONS...: compresses TREE with OPTIONS into out/NAME.kolm
# and keeps the fastest wall time so far in out/NAME.sec and the peak
# resident size (KiB) of that run in out/NAME.rss.
once() {
  local name=$1 tree=$2 a b m sec
  shift 2
  rm -f "$work/out/$name.kolm"
  a=$(date +%s%N)
  (cd "$work" && /usr/bin/time -f "%M" -o "$work/time" "$kolm" compress -t 1 "$@" \
    "out/$name.kolm" "$tree" >/dev/null 2>"$work/kolm.err") || { cat "$work/kolm.err" >&2; exit 1; }
  b=$(date +%s%N)
  read -r m <"$work/time"
  sec=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  if [ ! -f "$work/out/$name.sec" ] ||
    awk -v x="$sec" -v y="$(cat "$work/out/$name.sec")" 'BEGIN {exit !(x < y)}'; then
    echo "$sec" >"$work/out/$name.sec"
    echo "$m" >"$work/out/$name.rss"
  fi
}
size_of() { stat -c %s "$work/out/$1.kolm"; }
sec_of() { cat "$work/out/$1.sec"; }
row() {
  printf '%-32s %12s %9s %9s\n' "$1" "$(size_of "$2")" "$(sec_of "$2")" \
    "$(($(cat "$work/out/$2.rss") / 1024))"
}
roundtrip() {
  rm -rf "$work/x"
  "$kolm" extract -o "$work/x" "$work/out/$1.kolm" >/dev/null 2>"$work/kolm.err" ||
    { cat "$work/kolm.err" >&2; exit 1; }
  diff -r "$work/$2" "$work/x/$2" >/dev/null || { echo "$1: extracted tree differs" >&2; exit 1; }
}
div() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
verdict() { awk -v v="$1" -v lim="$2" 'BEGIN {print (v <= lim) ? "ok" : "MISSED"}'; }
status=0

# Rounds of every run in turn, so that a change in the machine's load
# touches all of them alike; each keeps its fastest round.
for _ in $(seq "$runs"); do
  once dup-plain dup
  once dup-dedup dup --dedup
  once one-b256 one -b 262144
  once one-dedup one --dedup
  once one-plain one
  once one-solid one --solid
done
roundtrip dup-dedup dup
roundtrip one-solid one
r_dup=$(div "$(size_of dup-dedup)" "$(size_of dup-plain)")
over=$(awk -v d="$(sec_of one-dedup)" -v p="$(sec_of one-b256)" 'BEGIN {printf "%.3f", (d - p) / p}')
r_solid=$(div "$(size_of one-solid)" "$(size_of one-plain)")

echo "source: $src ($subtrees)  one/: $files files, $bytes bytes  dup/: twice that"
echo "kolm: $("$kolm" --version 2>&1 | head -1)  rounds: $runs (fastest kept), one thread"
printf '%-32s %12s %9s %9s\n' run bytes seconds "peak MiB"
row "dup/ per file (4 MiB blocks)" dup-plain
row "dup/ --dedup (256 KiB blocks)" dup-dedup
row "one/ per file (4 MiB blocks)" one-plain
row "one/ per file -b 262144" one-b256
row "one/ --dedup (256 KiB blocks)" one-dedup
row "one/ --solid (4 MiB blocks)" one-solid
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
