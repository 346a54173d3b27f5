// What the progress display needs from the system: whether standard error
// is a terminal and how wide it is, and the sizes of the inputs ahead (the
// monotonic clock lives with the workspace calls).
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>

#include "kolm/platform.h"

int kolm_stderr_terminal_columns(void) {
  if (!isatty(STDERR_FILENO)) return 0;
  struct winsize ws;
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

int64_t kolm_path_size_hint(const char* path) {
  struct stat st;
  if (path == nullptr || lstat(path, &st) != 0) return -1;
  // Only a regular file's bytes are data the writers read.
  return S_ISREG(st.st_mode) ? static_cast<int64_t>(st.st_size) : 0;
}
