// 64-bit positioning on the C runtime's streams.
#include "kolm/stream.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>

#include "kolm/platform.h"

#include <cstdio>

// Stateless wrappers over the C runtime, where a failed seek returns -1 but a failed mode switch
// returns 0.
int64_t kolm_ftell64(FILE* f) { return static_cast<int64_t>(_ftelli64(f)); }

int kolm_fseek64(FILE* f, int64_t off, int whence) {
  return _fseeki64(f, static_cast<__int64>(off), whence) == 0 ? 0 : -1;
}

size_t kolm_stream_buffer_min(void) { return 2; }

int kolm_stream_set_binary(FILE* stream) {
  if (stream == nullptr) {
    errno = EINVAL;
    return 0;
  }
  // Flushed before the switch, since newlines still buffered from text mode would otherwise go out
  // without their carriage returns.
  std::fflush(stream);
  return _setmode(_fileno(stream), _O_BINARY) == -1 ? 0 : 1;
}
