// What the progress display and the speed figures need from the system: a
// monotonic clock, whether standard error is a terminal and how wide it is,
// and the sizes of the inputs ahead.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>

#include "kolm/platform.h"

double kolm_monotonic_seconds(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return static_cast<double>(std::time(nullptr));
}

int kolm_stderr_terminal_columns(void) {
  if (!isatty(STDERR_FILENO)) return 0;
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int64_t kolm_path_size_hint(const char* path) {
  struct stat st;
  if (path == nullptr || lstat(path, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}
