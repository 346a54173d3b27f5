// 64-bit positioning on C streams; archives and images exceed 2 GiB.
#pragma once

#include <cstdint>
#include <cstdio>

// Current position, or -1 with errno set.
int64_t kolm_ftell64(FILE* f);
// 0 on success, -1 with errno set. whence is SEEK_SET, SEEK_CUR or SEEK_END.
int kolm_fseek64(FILE* f, int64_t off, int whence);
