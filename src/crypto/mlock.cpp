// Locking of key material in memory. A refusal (quota, privileges) is not an
// error for the caller: it is reported once per call and work goes on with
// keys that may be swapped to disk.
#include <cstdio>

#include "kolm/aes.h"
#include "kolm/memlock.h"
#include "kolm/platform.h"

int kolm_mlock_keys(void* ptr, size_t len) {
  if (kolm_lock_pages(ptr, len)) return 0;
  std::fprintf(stderr, "  Warning: %s() failed \xE2\x80\x94 keys may be swappable to disk\n",
               kolm_lock_pages_call());
  return -1;
}

void kolm_munlock_keys(void* ptr, size_t len) {
  kolm_secure_wipe(ptr, len);
  kolm_unlock_pages(ptr, len);
}
