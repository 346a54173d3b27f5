#!/usr/bin/env bash
# End-to-end figures for disk-image backup and restore beside zstd.
#
#   bench/e2e_disk.sh [KOLM] [SOURCE] [WORKDIR]
#     KOLM     the kolm binary   (default: build/release/kolm; `make release` builds it)
#     SOURCE   the source tree   (default: /work/corpus/linux-6.1)
#     WORKDIR  scratch space     (default: /tmp/kolm-e2e-disk; never inside the repository)
#   SUBTREES   subdirectories of SOURCE put into the image (default: "drivers/net fs sound
#              drivers/media", about 270 MiB)
#   SIZE       image size (default: 2G)
#   RUNS       rounds (default: 3); a run's time is its fastest round (wall clock)
#
# The image is an ext4 file system made by `mkfs.ext4 -d` on a sparse file
# (no mount needed): mostly zeros plus the subtrees. With N the processor
# count, one round runs, one after the other with the page cache warm:
#   backup:  kolm disk backup -t <N>     beside  zstd -3 -T<N> < img > img.zst
#            (and kolm -t 1 beside zstd -3 -T1, for the one-thread figure)
#   restore: kolm disk restore -t <N>    beside  zstd -d < img.zst | dd of=... conv=sparse
#            (and kolm -t 1)
# Both restored images are compared with the original. Output: a table on
# standard output and the ratios (reference time / kolm time; size kolm /
# zstd).
set -euo pipefail
kolm=$(realpath "${1:-build/release/kolm}")
src=${2:-/work/corpus/linux-6.1}
work=${3:-/tmp/kolm-e2e-disk}
subtrees=${SUBTREES:-drivers/net fs sound drivers/media}
size=${SIZE:-2G}
runs=${RUNS:-3}
n=$(nproc)
[ -x "$kolm" ] || { echo "no kolm binary at $kolm (make release)" >&2; exit 1; }
command -v zstd >/dev/null || { echo "needs zstd: apt-get install zstd" >&2; exit 1; }
command -v mkfs.ext4 >/dev/null || { echo "needs mkfs.ext4: apt-get install e2fsprogs" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/tree" "$work/scratch"
for s in $subtrees; do
  mkdir -p "$work/tree/$(dirname "$s")"
  cp -al "$src/$s" "$work/tree/$s" 2>/dev/null || cp -a "$src/$s" "$work/tree/$s"
done
truncate -s "$size" "$work/img"
mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 -d "$work/tree" "$work/img"
img_bytes=$(stat -c %s "$work/img")
data_bytes=$(du -B1 "$work/img" | cut -f1)
cat "$work/img" >/dev/null
export KOLM_TMPDIR="$work/scratch"

# best NAME COMMAND: runs COMMAND (a shell string, in $work) and keeps the
# fastest wall time in $work/NAME.sec.
best() {
  local name=$1 cmd=$2 a b sec
  a=$(date +%s%N)
  (cd "$work" && eval "$cmd") >/dev/null 2>"$work/err" || { cat "$work/err" >&2; exit 1; }
  b=$(date +%s%N)
  sec=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.3f", (b - a) / 1e9}')
  if [ ! -f "$work/$name.sec" ] ||
    awk -v x="$sec" -v y="$(cat "$work/$name.sec")" 'BEGIN {exit !(x < y)}'; then
    echo "$sec" >"$work/$name.sec"
  fi
}
sec() { cat "$work/$1.sec"; }
ratio() { awk -v r="$(sec "$1")" -v k="$(sec "$2")" 'BEGIN {printf "%.2f", r / k}'; }

for _ in $(seq "$runs"); do
  best kolm_backup "rm -f a.kolm; '$kolm' disk backup -t $n a.kolm img"
  best kolm_backup1 "rm -f a1.kolm; '$kolm' disk backup -t 1 a1.kolm img"
  best zstd_backup "zstd -3 -T$n -q -c < img > img.zst"
  best zstd_backup1 "zstd -3 -T1 -q -c < img > img1.zst"
  best kolm_restore "rm -f r.img; '$kolm' disk restore -t $n a.kolm r.img"
  best kolm_restore1 "rm -f r1.img; '$kolm' disk restore -t 1 a1.kolm r1.img"
  best zstd_restore "rm -f z.img; zstd -d -q -c < img.zst | dd of=z.img bs=1M conv=sparse status=none"
done
cmp "$work/img" "$work/r.img" || { echo "kolm restore differs" >&2; exit 1; }
cmp "$work/img" "$work/r1.img" || { echo "kolm one-thread restore differs" >&2; exit 1; }
# Both thread counts write the same records (the tests compare them byte for byte).
[ "$(stat -c %s "$work/a.kolm")" = "$(stat -c %s "$work/a1.kolm")" ] ||
  { echo "kolm archives differ in size across thread counts" >&2; exit 1; }
cmp "$work/img" "$work/z.img" || { echo "zstd restore differs" >&2; exit 1; }
kolm_size=$(stat -c %s "$work/a.kolm")
zstd_size=$(stat -c %s "$work/img.zst")

echo "image: $img_bytes bytes ($data_bytes allocated), $n processors, best of $runs rounds"
printf '%-44s %10s %14s\n' run seconds bytes
printf '%-44s %10s %14s\n' "kolm disk backup -t $n" "$(sec kolm_backup)" "$kolm_size"
printf '%-44s %10s %14s\n' "kolm disk backup -t 1" "$(sec kolm_backup1)" "$(stat -c %s "$work/a1.kolm")"
printf '%-44s %10s %14s\n' "zstd -3 -T$n" "$(sec zstd_backup)" "$zstd_size"
printf '%-44s %10s %14s\n' "zstd -3 -T1" "$(sec zstd_backup1)" "$(stat -c %s "$work/img1.zst")"
printf '%-44s %10s\n' "kolm disk restore -t $n" "$(sec kolm_restore)"
printf '%-44s %10s\n' "kolm disk restore -t 1" "$(sec kolm_restore1)"
printf '%-44s %10s\n' "zstd -d | dd conv=sparse" "$(sec zstd_restore)"
echo
echo "backup  speed vs zstd -T$n: $(ratio zstd_backup kolm_backup)x   one thread vs zstd -T1: $(ratio zstd_backup1 kolm_backup1)x"
echo "backup  size  vs zstd -3:  $(awk -v k="$kolm_size" -v z="$zstd_size" 'BEGIN {printf "%.3f", k / z}')"
echo "restore speed vs zstd -d | dd: $(ratio zstd_restore kolm_restore)x   one thread: $(ratio zstd_restore kolm_restore1)x"
