#!/usr/bin/env bash
# Builds tests/ct/decrypt_init_ct.cpp against the crypto library at -O3
# (Release) and -O2 (RelWithDebInfo) and runs it under valgrind memcheck; any
# report of a secret-dependent branch, conditional move or address in the
# archive key set-up from a private key fails the run.
# Usage: tests/ct/run_decrypt_init_ct.sh        (needs valgrind and its headers)
set -euo pipefail
cd "$(dirname "$0")/../.."
status=0
for type in Release RelWithDebInfo; do
  dir="build/ct-$type"
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DKOLM_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" --target kolm_crypto kolm_platform -j 6 >/dev/null
  flags="-O3"
  [ "$type" = Release ] || flags="-O2 -g"
  g++ -std=c++20 $flags -Iinclude tests/ct/decrypt_init_ct.cpp "$dir/libkolm_crypto.a" \
    "$dir/libkolm_platform.a" -lpthread -o "$dir/decrypt_init_ct"
  echo "=== $type ==="
  if valgrind -q --error-exitcode=1 --track-origins=yes "$dir/decrypt_init_ct"; then
    echo "PASS: no secret-dependent branch, conditional move or address"
  else
    echo "FAIL: see the memcheck reports above"
    status=1
  fi
  # The control must be caught, or the check above proves nothing.
  if valgrind -q --error-exitcode=1 "$dir/decrypt_init_ct" --leak-control 2>/dev/null; then
    echo "leak control NOT detected: the check is ineffective"
    status=1
  else
    echo "leak control detected as expected"
  fi
done
exit $status
