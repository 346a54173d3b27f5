// The POSIX side of whole-file writes: write(2) directly on the descriptor.
#include <unistd.h>

#include <cerrno>

#include "platform_internal.h"

namespace kolm_platform {

int write_all(kolm_handle_t file, const void* data, size_t length) {
  const int fd = static_cast<int>(file);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const ssize_t n = write(fd, p, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) {
      errno = EIO;
      return 0;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return 1;
}

}  // namespace kolm_platform
