// The Windows side of whole-file writes: WriteFile directly on the handle.
#include <cerrno>

#include "platform_internal.h"
#include "win_internal.h"

namespace kolm_platform {

int write_all(kolm_handle_t file, const void* data, size_t length) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  while (length > 0) {
    const DWORD chunk = length > 0x40000000u ? 0x40000000u : static_cast<DWORD>(length);
    DWORD n = 0;
    if (!WriteFile(kolm_win::win_handle(file), p, chunk, &n, nullptr)) {
      errno = kolm_win::errno_of_error(GetLastError());
      return 0;
    }
    if (n == 0) {
      errno = EIO;
      return 0;
    }
    p += n;
    length -= n;
  }
  return 1;
}

}  // namespace kolm_platform
