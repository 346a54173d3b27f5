// The input list of a compress or bench run: disk paths and normalised
// archive paths, in the order they were collected, with a failure mark.
#pragma once

#include "kolm/types.h"

constexpr int KOLM_FILELIST_MAX = 2000000;

struct kolm_filelist_t {
  char** paths;      // disk paths (UTF-8)
  char** arc_paths;  // archive paths (UTF-8, "/" separators)
  int count;
  int capacity;  // negative: failed; the bitwise complement of the real capacity
};

void kolm_filelist_init(kolm_filelist_t* fl);
void kolm_filelist_free(kolm_filelist_t* fl);
void kolm_filelist_add(kolm_filelist_t* fl, const char* disk, const char* arc);
void kolm_collect_files(kolm_filelist_t* fl, const char* path, const char* base);
