#!/usr/bin/env bash
# Builds each named constant-time check tests/ct/<name>.cpp (default: every
# tests/ct/*_ct.cpp) against the crypto library at -O3 (Release) and -O2
# (RelWithDebInfo) and runs it under valgrind memcheck; any report of a
# secret-dependent branch, conditional move or address fails the run, and so
# does a leak control that memcheck does not catch.
# Usage: tests/ct/run_ct.sh [name...]        (needs valgrind and its headers)
set -euo pipefail
cd "$(dirname "$0")/../.."
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in tests/ct/*_ct.cpp; do names+=("$(basename "$f" .cpp)"); done
fi
status=0
for type in Release RelWithDebInfo; do
  dir="build/ct-$type"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DKOLM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" --target kolm_crypto kolm_platform -j 6 >/dev/null
  flags="-O3"
  [ "$type" = Release ] || flags="-O2 -g"
  for name in "${names[@]}"; do
    g++ -std=c++20 $flags -Iinclude -Isrc "tests/ct/$name.cpp" "$dir/libkolm_crypto.a" \
      "$dir/libkolm_platform.a" -lpthread -o "$dir/$name"
    echo "=== $name, $type ==="
    if valgrind -q --error-exitcode=1 --track-origins=yes "$dir/$name"; then
      echo "PASS: no secret-dependent branch, conditional move or address"
    else
      echo "FAIL: see the memcheck reports above"
      status=1
    fi
    if valgrind -q --error-exitcode=1 "$dir/$name" --leak-control 2>/dev/null; then
      echo "leak control NOT detected: the check is ineffective"
      status=1
    else
      echo "leak control detected as expected"
    fi
  done
done
exit $status
