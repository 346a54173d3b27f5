// Page locking on Windows: VirtualLock and VirtualUnlock. A process may lock
// only as many pages as its minimum working set allows; a refusal is
// reported, never hidden.
#include "kolm/memlock.h"

#include <cerrno>

#include "win_internal.h"

namespace {

int refused(DWORD e) {
  errno = e == ERROR_NOT_ENOUGH_MEMORY || e == ERROR_WORKING_SET_QUOTA || e == ERROR_NO_SYSTEM_RESOURCES
              ? ENOMEM
              : EPERM;
  return 0;
}

}  // namespace

int kolm_lock_pages(const void* ptr, size_t len) {
  if (len == 0) return 1;
  if (!VirtualLock(const_cast<void*>(ptr), len)) return refused(GetLastError());
  return 1;
}

int kolm_unlock_pages(const void* ptr, size_t len) {
  if (len == 0) return 1;
  if (!VirtualUnlock(const_cast<void*>(ptr), len)) return refused(GetLastError());
  return 1;
}

const char* kolm_lock_pages_call(void) { return "VirtualLock"; }
