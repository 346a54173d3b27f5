// The platform interface: every call the program makes into the operating
// system goes through the functions declared here. One header serves every
// implementation (src/platform/posix today); nothing above the platform layer
// includes an OS header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---- Processor features -------------------------------------------------

struct kolm_cpu_features_t {
  int has_aesni;
  int has_avx;
  int has_pclmul;
  int has_avx2;
  int has_sse41;
  int has_shani;
};

// The process-wide feature record. Zero until the front end fills it, once,
// before any other work; read-only afterwards.
extern kolm_cpu_features_t kolm_cpu;

// Fills `f` from CPUID leaves 0, 1 and 7 and XGETBV.
void kolm_detect_cpu(kolm_cpu_features_t* f);

// ---- Random bytes, wiping -------------------------------------------------

// Fills buf from the system generator. If the generator is unavailable the
// process ends with a fatal message and exit status 1; there is no fallback.
void kolm_random_bytes(void* buf, size_t len);

// Zeroes memory in a way the compiler may not remove.
inline void kolm_secure_wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  std::memset(p, 0, n);
  // The barrier makes the stores observable, so they cannot be elided as
  // dead even when the buffer is freed or goes out of scope right after.
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Number of processors this process may run on, at least 1.
int kolm_cpu_count(void);
