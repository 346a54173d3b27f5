// Private functions that each side of the platform layer (posix/, win32/)
// provides to the portable files of src/platform.
#pragma once

#include <cstddef>

#include "kolm/platform.h"

namespace kolm_platform {

// Writes all `length` bytes to the open file `file` with the system's own
// write call, so the bytes pass through no stream buffer that would outlive
// the call unwiped. 1, or 0 with errno.
int write_all(kolm_handle_t file, const void* data, size_t length);

}  // namespace kolm_platform
