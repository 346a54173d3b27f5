// Test helpers for held directory handles: a cache that is destroyed with
// its scope, and the count of descriptors the process holds, which shows
// whether a path leaks or gives back its handles.
#pragma once

#include <filesystem>
#include <system_error>

#include "kolm/platform.h"

// Descriptors this process holds now.
inline int open_descriptors() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

struct Cache {
  kolm_dir_cache_t* c = kolm_dir_cache_create();
  ~Cache() { kolm_dir_cache_destroy(c); }
};
