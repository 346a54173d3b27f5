#!/usr/bin/env bash
# End-to-end benchmark: `kolm compress -s` and `kolm extract` of a source tree
# side by side with `tar cf` and `tar xf` of the same files on the same disk.
#
#   [RUNS=n] bench/e2e_tar.sh [KOLM] [SOURCE] [WORKDIR]
#     KOLM     the kolm binary        (default: build/release/kolm; `make release` builds it)
#     SOURCE   the tree               (default: /work/corpus/linux-source-6.1)
#     WORKDIR  scratch space          (default: /tmp/kolm-e2e; never inside the repository)
#
# The tree is not copied: WORKDIR/farm is a hard-link copy (cp -al, same file
# system) from which the entries kolm refuses to archive are removed, so both
# programs read exactly the same bytes: symbolic links (kolm archives regular
# files only) and names that are not portable archive paths (reserved device
# names such as aux.c, a trailing dot or space, a colon or backslash, the
# second of two names that differ only in ASCII case). One
# archive holds at most 64776 files, so the top-level entries are packed
# into sets below that and each set becomes one archive and one tar file.
#
# Every timing starts with the page cache warm and dirty data synced. kolm
# makes each archive and each extracted file durable (fsync / syncfs) before
# it is published; tar does not, so tar is shown alone and followed by a
# `sync` of what it wrote. Peak memory is the largest maximum resident set
# size of one kolm run (GNU time). RUNS rounds (default 1) are timed and the
# medians reported. Output: a table on standard output.
set -euo pipefail
kolm=$(realpath "${1:-build/release/kolm}")
src=${2:-/work/corpus/linux-source-6.1}
work=${3:-/tmp/kolm-e2e}
command -v /usr/bin/time >/dev/null || { echo "needs GNU time: apt-get install time" >&2; exit 1; }
[ -x "$kolm" ] || { echo "no kolm binary at $kolm (make release)" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
cp -al "$src" "$work/farm" 2>/dev/null || cp -a "$src" "$work/farm"
find "$work/farm" -type l -delete
find "$work/farm" \( -iregex '.*/\(con\|prn\|aux\|nul\|com[1-9]\|lpt[1-9]\)\(\.[^/]*\)?' \
  -o -name '*.' -o -name '* ' -o -name '*:*' -o -name '*\\*' \) -print0 | xargs -0 -r rm -rf
cd "$work/farm"
# Paths equal up to ASCII case collide on case-insensitive systems: keep one.
find . -type f | LC_ALL=C sort | awk '{l = tolower($0); if (seen[l]++) print}' | tr '\n' '\0' |
  xargs -0 -r rm -f
find . -type d -empty -delete  # kolm stores files, not directories

# Sets of top-level entries with at most 60000 files each (largest first).
mapfile -t tops < <(for e in *; do echo "$(find "$e" -type f | wc -l) $e"; done | sort -rn)
sets=()
cur="" n=0
for line in "${tops[@]}"; do
  c=${line%% *} e=${line#* }
  if [ -n "$cur" ] && [ $((n + c)) -gt 60000 ]; then sets+=("$cur"); cur="" n=0; fi
  cur="$cur $e" n=$((n + c))
done
[ -n "$cur" ] && sets+=("$cur")
files=$(find . -type f | wc -l)
bytes=$(find . -type f -printf '%s\n' | awk '{s+=$1} END {print s}')

# Warm the page cache.
tar cf - . | cat >/dev/null

now() { date +%s.%N; }
elapsed() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", b - a}'; }
add() { awk -v x="$1" -v y="$2" 'BEGIN {print x + y}'; }

# One timed round of both phases; prints "tar_c sync_c kolm_c tar_x sync_x
# kolm_x peak_c peak_x" (seconds, KiB).
round() {
  rm -rf "$work/out" "$work/x-tar" "$work/x-kolm"
  mkdir -p "$work/out" "$work/x-tar" "$work/x-kolm"
  sync
  local t_tar_c=0 t_sync_c=0 t_kolm_c=0 peak_c=0 t_tar_x=0 t_sync_x=0 t_kolm_x=0 peak_x=0
  local i a b c e m
  for i in "${!sets[@]}"; do
    # shellcheck disable=SC2086
    a=$(now); tar cf "$work/out/set$i.tar" ${sets[$i]}; b=$(now); sync; c=$(now)
    t_tar_c=$(add "$t_tar_c" "$(elapsed "$a" "$b")")
    t_sync_c=$(add "$t_sync_c" "$(elapsed "$b" "$c")")
    # shellcheck disable=SC2086
    /usr/bin/time -f "%e %M" -o "$work/time" "$kolm" compress -s "$work/out/set$i.kolm" ${sets[$i]} \
      >/dev/null 2>"$work/kolm.err" || { cat "$work/kolm.err" >&2; exit 1; }
    read -r e m <"$work/time"
    t_kolm_c=$(add "$t_kolm_c" "$e")
    [ "$m" -gt "$peak_c" ] && peak_c=$m
  done
  for i in "${!sets[@]}"; do
    a=$(now); tar xf "$work/out/set$i.tar" -C "$work/x-tar"; b=$(now); sync; c=$(now)
    t_tar_x=$(add "$t_tar_x" "$(elapsed "$a" "$b")")
    t_sync_x=$(add "$t_sync_x" "$(elapsed "$b" "$c")")
    /usr/bin/time -f "%e %M" -o "$work/time" "$kolm" extract -o "$work/x-kolm" "$work/out/set$i.kolm" \
      >/dev/null 2>"$work/kolm.err" || { cat "$work/kolm.err" >&2; exit 1; }
    read -r e m <"$work/time"
    t_kolm_x=$(add "$t_kolm_x" "$e")
    [ "$m" -gt "$peak_x" ] && peak_x=$m
  done
  diff -rq "$work/x-tar" "$work/x-kolm" >/dev/null || { echo "extracted trees differ" >&2; exit 1; }
  echo "$t_tar_c $t_sync_c $t_kolm_c $t_tar_x $t_sync_x $t_kolm_x $peak_c $peak_x"
}

# RUNS rounds (default 1); each figure is the median over the rounds, and
# each round is listed on standard error. The machine may be shared: three
# or more rounds give steadier figures.
runs=${RUNS:-1}
: >"$work/rounds"
for ((r = 1; r <= runs; r++)); do
  line=$(round) || exit 1
  echo "round $r: $line" >&2
  echo "$line" >>"$work/rounds"
done
median() {  # median of column $1 of the rounds
  awk -v c="$1" '{print $c}' "$work/rounds" | sort -g |
    awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
t_tar_c=$(median 1) t_sync_c=$(median 2) t_kolm_c=$(median 3)
t_tar_x=$(median 4) t_sync_x=$(median 5) t_kolm_x=$(median 6)
peak_c=$(awk '$7 > m {m = $7} END {print m}' "$work/rounds")
peak_x=$(awk '$8 > m {m = $8} END {print m}' "$work/rounds")

mbs() { awk -v b="$bytes" -v t="$1" 'BEGIN {printf "%.0f", b / t / 1048576}'; }
ratio() { awk -v k="$1" -v t="$2" 'BEGIN {printf "%.2f", t / k}'; }
ts_c=$(awk -v x="$t_tar_c" -v y="$t_sync_c" 'BEGIN {print x + y}')
ts_x=$(awk -v x="$t_tar_x" -v y="$t_sync_x" 'BEGIN {print x + y}')
echo "tree: $src  files: $files  bytes: $bytes  archives: ${#sets[@]}  rounds: $runs (medians)"
printf '%-9s %-16s %8s %8s %16s\n' phase program seconds MB/s "kolm/tar speed"
printf '%-9s %-16s %8.2f %8s\n' compress "tar cf" "$t_tar_c" "$(mbs "$t_tar_c")"
printf '%-9s %-16s %8.2f %8s\n' compress "tar cf + sync" "$ts_c" "$(mbs "$ts_c")"
printf '%-9s %-16s %8.2f %8s %7s / %s\n' compress "kolm -s" "$t_kolm_c" "$(mbs "$t_kolm_c")" \
  "$(ratio "$t_kolm_c" "$t_tar_c")" "$(ratio "$t_kolm_c" "$ts_c")"
printf '%-9s %-16s %8.2f %8s\n' extract "tar xf" "$t_tar_x" "$(mbs "$t_tar_x")"
printf '%-9s %-16s %8.2f %8s\n' extract "tar xf + sync" "$ts_x" "$(mbs "$ts_x")"
printf '%-9s %-16s %8.2f %8s %7s / %s\n' extract "kolm" "$t_kolm_x" "$(mbs "$t_kolm_x")" \
  "$(ratio "$t_kolm_x" "$t_tar_x")" "$(ratio "$t_kolm_x" "$ts_x")"
echo "peak RSS: compress $((peak_c / 1024)) MiB, extract $((peak_x / 1024)) MiB" \
  "(compress limit 2 x block + 32 MiB = 40 MiB at the default 4 MiB blocks)"
