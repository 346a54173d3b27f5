// System services on POSIX: random bytes and the processor count.
#include "kolm/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

void kolm_random_bytes(void* buf, size_t len) {
  unsigned char* p = static_cast<unsigned char*>(buf);
  while (len > 0) {
    ssize_t got = getrandom(p, len, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::fputs("FATAL: Linux CSPRNG (getrandom) unavailable.\n", stderr);
      std::exit(1);
    }
    p += got;
    len -= static_cast<size_t>(got);
  }
}

int kolm_cpu_count(void) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}
