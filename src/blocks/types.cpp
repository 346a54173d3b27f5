/*
 * Maps each listed error code to a fixed English message for display. The strings are literals, so
 * callers must not free or modify them.
 */
#include "kolm/types.h"

const char* kolm_strerror(kolm_error_t e) {
  switch (e) {
    case KOLM_OK: return "Success";
    case KOLM_ERR_IO: return "I/O error";
    case KOLM_ERR_CORRUPT: return "Archive is corrupt";
    case KOLM_ERR_BAD_MAGIC: return "Not a .kolm archive";
    case KOLM_ERR_BAD_VERSION: return "Unsupported version";
    case KOLM_ERR_BAD_CHECKSUM: return "Checksum mismatch";
    case KOLM_ERR_NOMEM: return "Out of memory";
    case KOLM_ERR_OVERFLOW: return "Overflow";
    case KOLM_ERR_INVALID: return "Invalid argument";
    case KOLM_ERR_NOT_FOUND: return "Not found";
    case KOLM_ERR_UNSUPPORTED: return "Unsupported";
    case KOLM_ERR_AUTH_FAIL: return "Authentication failed (wrong password?)";
  }
  // Reached by a value with no case above, so the result is never null.
  return "Unknown error";
}
