// Test helpers for directory handles: a check that a handle is the
// directory its text names, a cache that is destroyed with its scope, and
// the count of descriptors the process holds, which shows whether a path
// leaks or gives back its handles.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "kolm/platform.h"
#include "platform/scratch_dir.h"

// A handle opened by a walk must be the directory the text names: a file
// created through it appears there. The handle stays open.
inline void expect_names(kolm_handle_t h, const std::string& dir) {
  ASSERT_NE(h, KOLM_INVALID_HANDLE);
  kolm_handle_t f = kolm_create_temp(h, "probe");
  ASSERT_NE(f, KOLM_INVALID_HANDLE);
  EXPECT_TRUE(exists_nofollow(dir + "/probe"));
  EXPECT_EQ(kolm_delete_temp(h, f, "probe"), 1);
  EXPECT_EQ(kolm_close_handle(f), 1);
}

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
