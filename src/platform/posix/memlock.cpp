// Page locking on POSIX: mlock and munlock.
//
// The calls go to the kernel directly rather than through the C library
// wrappers: the sanitizer runtimes replace mlock/munlock with stubs that do
// nothing and report success, which would hide both the locking and its
// failures in instrumented builds. The system calls are the same ones the
// wrappers make.
#include "kolm/memlock.h"

#include <sys/syscall.h>
#include <unistd.h>

int kolm_lock_pages(const void* ptr, size_t len) {
  if (len == 0) return 1;
  return syscall(SYS_mlock, ptr, len) == 0 ? 1 : 0;
}

int kolm_unlock_pages(const void* ptr, size_t len) {
  if (len == 0) return 1;
  return syscall(SYS_munlock, ptr, len) == 0 ? 1 : 0;
}

const char* kolm_lock_pages_call(void) { return "mlock"; }
