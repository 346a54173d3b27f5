#!/usr/bin/env bash
# Old-against-new check of the Lumarq encoder on the full corpora: builds the
# frame lister (bench/bench_lumarq_frames.cpp) once against the Lumarq sources
# of OLD_REV and once against the working tree, lists the frames of every
# file of the text tree and of every 1 MiB chunk of the binary tar at levels
# 1-9 with both, and compares the listings. Exit status 0 when every frame is
# byte-identical.
#
#   [LEVELS=1-9] [BIN_MIB=256] [THREADS=n] bench/lumarq_frames_compare.sh [OLD_REV] [TEXT_DIR] [BIN_TAR] [WORKDIR]
#     OLD_REV   the revision whose frames are the reference (default: main)
#     TEXT_DIR  default /work/corpus/linux-6.1
#     BIN_TAR   default /work/corpus/usrlib.tar (its first BIN_MIB MiB)
#     WORKDIR   scratch space (default /tmp/lumarq-frames; never inside the repository)
# Lumarq includes nothing of the rest of the program, so each side is built
# from src/lumarq alone with the compiler's release flags.
set -euo pipefail
old=${1:-main}
text=${2:-/work/corpus/linux-6.1}
bin=${3:-/work/corpus/usrlib.tar}
work=${4:-/tmp/lumarq-frames}
levels=${LEVELS:-1-9}
bin_mib=${BIN_MIB:-256}
threads=${THREADS:-4}
repo=$(git rev-parse --show-toplevel)
lister=$repo/bench/bench_lumarq_frames.cpp

rm -rf "$work"
mkdir -p "$work/old" "$work/new"
git -C "$repo" archive "$old" src/lumarq include | tar -x -C "$work/old"
cp -r "$repo/src" "$repo/include" "$work/new/"

build() {  # tree -> binary
  local tree=$1 inc=$1/include
  # Before the public headers moved to include/lumarq/, they sat in include/.
  if [ ! -d "$inc/lumarq" ]; then
    mkdir -p "$tree/shim/lumarq"
    echo "#include \"$inc/lumarq_api.h\"" >"$tree/shim/lumarq/lumarq_api.h"
    inc="$inc -I$tree/shim"
  fi
  # shellcheck disable=SC2086
  g++ -std=c++20 -O2 -DNDEBUG -I$inc -I"$tree/src/lumarq" "$tree"/src/lumarq/*.cpp "$lister" \
    -lpthread -o "$tree/lister"
}
build "$work/old" &
build "$work/new" &
wait

for side in old new; do
  "$work/$side/lister" --levels "$levels" --threads "$threads" "$text" >"$work/$side.text"
  "$work/$side/lister" --levels "$levels" --threads "$threads" --chunk 1048576 \
    --limit $((bin_mib << 20)) "$bin" >"$work/$side.bin"
done

status=0
for kind in text bin; do
  frames=$(wc -l <"$work/new.$kind")
  if cmp -s "$work/old.$kind" "$work/new.$kind"; then
    echo "$kind: $frames frames, all identical to $old"
  else
    echo "$kind: frames differ from $old:"
    diff "$work/old.$kind" "$work/new.$kind" | head -20
    status=1
  fi
done
exit $status
