// The set of file systems a batch of outputs lives on, and syncing a list of
// handles through it: each file system is synced once, however many files
// it holds.
#include "kolm/platform.h"

void kolm_fs_set_init(kolm_fs_set_t* set) {
  set->count = 0;
  set->overflowed = 0;
}

int kolm_sync_file_systems(const kolm_handle_t* handles, int count) {
  kolm_fs_set_t set;
  kolm_fs_set_init(&set);
  for (int i = 0; i < count; ++i) {
    if (kolm_fs_set_add(&set, handles[i]) < 0) return 0;
  }
  return kolm_fs_set_sync(&set);
}
