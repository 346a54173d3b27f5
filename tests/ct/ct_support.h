// What every constant-time check under valgrind memcheck shares: marking
// bytes as secret (undefined) or public (defined) again, the leak control
// that shows the marking really reaches the checker, and the comparison and
// main() of a check.
//
// With secret inputs marked undefined, memcheck reports every conditional
// branch, conditional move and memory address that depends on them
// ("Conditional jump or move depends on uninitialised value(s)", "Use of
// uninitialised value of size 8"). A clean run means no branch and no memory
// index is driven by the secrets. Outputs are marked defined again before
// they are compared with reference results.
#pragma once

#include <valgrind/memcheck.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

#define SECRET(p, n) VALGRIND_MAKE_MEM_UNDEFINED((p), (n))
#define PUBLIC(p, n) VALGRIND_MAKE_MEM_DEFINED((p), (n))

// A deliberate secret-dependent branch and table index: memcheck must report
// both. Returns 0 when run outside valgrind.
inline int ct_leak_control() {
  static const uint8_t table[256] = {1};
  uint8_t k[32] = {3};
  SECRET(k, 32);
  int r = table[k[1]];
  if (k[0] & 1) r += 2;
  return r == 3 ? 0 : 1;
}

inline int ct_failures = 0;
inline const char* ct_name = "ct";

inline void expect_same(const char* what, const uint8_t* a, const uint8_t* b, size_t n) {
  if (std::memcmp(a, b, n) != 0) {
    std::fprintf(stderr, "%s: %s: wrong result\n", ct_name, what);
    ct_failures++;
  }
}

// main() of a check: runs the leak control when asked to ("--leak-control"),
// otherwise the checks; exit status 0 when every result matched.
inline int ct_main(int argc, char** argv, const char* name, void (*checks)()) {
  if (argc > 1 && std::strcmp(argv[1], "--leak-control") == 0) return ct_leak_control();
  ct_name = name;
  checks();
  if (ct_failures == 0) std::printf("%s: all results match the references\n", name);
  return ct_failures == 0 ? 0 : 2;
}
