// System services on POSIX: random bytes, the processor count and the
// descriptor limit.
#include "kolm/platform.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <sys/resource.h>
#include <sys/random.h>
#include <unistd.h>

// Either fills the whole buffer or ends the process, so callers have no failure to check.
// getrandom may return fewer bytes than asked or be interrupted by a signal, hence the loop over
// the remainder.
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

// The affinity mask comes first because it counts the CPUs this process may run on: pinned to 2 of
// 16, it returns 2, where sysconf would say 16. The result is at least 1.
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

int kolm_open_handle_limit(void) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;  // the usual default
  // Clamped before the cast, since rlim_t is wider than int and a larger limit would not survive
  // the conversion.
  if (lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > static_cast<rlim_t>(INT_MAX)) return INT_MAX;
  return static_cast<int>(lim.rlim_cur);
}

int kolm_local_time(int64_t seconds, std::tm* out) {
  const time_t t = static_cast<time_t>(seconds);
  return localtime_r(&t, out) != nullptr ? 1 : 0;
}

// Unset and empty variables both give null, so an empty TMPDIR selects /tmp. The result points
// into the environment and is not the caller's to free.
const char* kolm_environment_utf8(const char* name) {
  const char* v = name != nullptr ? std::getenv(name) : nullptr;
  return v != nullptr && v[0] != '\0' ? v : nullptr;
}

const char* kolm_system_temp_directory(void) {
  const char* dir = kolm_environment_utf8("TMPDIR");
  return dir != nullptr ? dir : "/tmp";
}

int kolm_names_follow_windows_rules(void) { return 0; }

int kolm_archives_keep_posix_attributes(void) { return 1; }

size_t kolm_drive_prefix_length(const char*) { return 0; }

int kolm_utc_time(int64_t seconds, std::tm* out) {
  const time_t t = static_cast<time_t>(seconds);
  return gmtime_r(&t, out) != nullptr ? 1 : 0;
}
