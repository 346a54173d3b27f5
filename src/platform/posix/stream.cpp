/*
 * Maps 64-bit stream positioning onto ftello and fseeko, reducing seek failures to -1 and leaving
 * errno as the library set it.
 */
#include "kolm/stream.h"

#include "kolm/platform.h"

#include <sys/types.h>

static_assert(sizeof(off_t) == 8, "64-bit file offsets are required");

int64_t kolm_ftell64(FILE* f) { return static_cast<int64_t>(ftello(f)); }

int kolm_fseek64(FILE* f, int64_t off, int whence) {
  return fseeko(f, static_cast<off_t>(off), whence) == 0 ? 0 : -1;
}

size_t kolm_stream_buffer_min(void) { return 1; }

int kolm_stream_set_binary(FILE*) { return 1; }
