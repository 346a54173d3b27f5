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
  // Patterns that leave inputs out (kolm_exclude_matches on the archive path
  // an input would get): an excluded file is not added and an excluded
  // directory is not walked; `excluded` counts them. Set by the caller after
  // kolm_filelist_init; the list does not own them.
  const char* const* excludes;
  int exclude_count;
  int excluded;
};

// All fields zero (no exclude patterns).
void kolm_filelist_init(kolm_filelist_t* fl);
// Frees every string and both arrays, then zeroes all fields.
void kolm_filelist_free(kolm_filelist_t* fl);
// Appends a copy of `disk` and kolm_normalize_archive_path(arc, 0). Null
// arguments, a full list (2000000 entries) or a broken count only set the
// failure mark; out of memory also prints a warning. A failed list refuses
// every add.
void kolm_filelist_add(kolm_filelist_t* fl, const char* disk, const char* arc);
// Adds the regular file at `path`, or every regular file below the directory
// at `path` (depth first, in listing order); `base` is the archive-side form
// of `path`. Links, devices, unreadable names and unsafe archive paths fail
// the list (see the messages in the implementation); the caller checks the
// failure mark.
void kolm_collect_files(kolm_filelist_t* fl, const char* path, const char* base);

// A new string (the caller frees it with free) in which every run of slashes
// and backslashes is one slash and, with `fold_ascii`, A-Z became a-z; null
// for null or when memory runs out.
char* kolm_normalize_archive_path(const char* path, int fold_ascii);
// The same written to `out`, which holds strlen(path) + 1 bytes (the result
// is never longer); returns its length.
size_t kolm_normalize_archive_path_to(const char* path, int fold_ascii, char* out);

// Checks a set of archive paths before writing (require_safe_paths 1) or after
// reading an index (0): each safe when required, and no two that collide after
// ASCII case folding (equal, or one would have to be a directory of the other)
// or in a case-insensitive UTF-16 namespace. Prints the reason and returns
// KOLM_ERR_INVALID; KOLM_ERR_NOMEM; or KOLM_OK.
kolm_error_t kolm_validate_archive_destinations(const char* const* archive_paths, int count,
                                                int require_safe_paths);
