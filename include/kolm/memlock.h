// Platform interface for locking memory pages. Every implementation (POSIX
// today) provides these three functions; nothing above the platform layer
// calls the operating system directly.
#pragma once

#include <cstddef>

// Locks every page that holds a byte of [ptr, ptr + len) in physical memory.
// Returns 1 on success, 0 on failure with the reason in errno. len = 0
// succeeds without a system call.
int kolm_lock_pages(const void* ptr, size_t len);

// Unlocks every page that holds a byte of [ptr, ptr + len). Returns 1 on
// success, 0 on failure with the reason in errno. len = 0 succeeds without a
// system call.
int kolm_unlock_pages(const void* ptr, size_t len);

// Name of the system call behind kolm_lock_pages, for messages ("mlock").
const char* kolm_lock_pages_call(void);
