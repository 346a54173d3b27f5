// Private helpers of the POSIX file layer, shared by its files and reachable
// from the tests (which include src/ on their path).
#pragma once

#include <cerrno>

#include "kolm/platform.h"

namespace kolm_posix {

// Set errno and return the failure value of a handle (-1) or of a 1/0
// result (0), so error exits stay one line.
inline int fail(int e) {
  errno = e;
  return -1;
}

inline int refuse(int e) {
  errno = e;
  return 0;
}

// The errno reported for a failed file-system call: names that do not exist
// or already exist, malformed names and resource exhaustion keep their code;
// every other refusal (a link, a non-directory, a device, missing rights)
// becomes EACCES.
int map_errno(int e);

// 1 when `name` is one usable component: not empty, not "." or "..", and
// without a slash.
bool is_single_component(const char* name);

// Longest absolute directory path, in bytes with the terminator.
constexpr size_t kAbsoluteMax = 4352;

// The lexical absolute form of a directory path: "." and ".." resolved on
// the text, split into NUL-terminated components inside `text`.
struct absolute_path_t {
  char text[kAbsoluteMax];
  char* comp[kAbsoluteMax / 2];
  size_t depth;
};

// Fills *out from `path` (null or empty: "."), a relative path taken against
// `cwd` (null: the current directory as the system names it now). False with
// errno EINVAL for malformed UTF-8, an extended or device prefix, an
// unknown current directory or an absolute form of kAbsoluteMax bytes or more.
bool make_absolute(const char* path, const char* cwd, absolute_path_t* out);

// Opens "/" for reading; it must be a directory. -1 with EACCES otherwise.
int open_root_dir();

// Opens the directory component `name` relative to `parent` without
// following a link, creating it first when it is missing and `create` is set;
// with `path_only` for search only (O_PATH). A link or anything but a
// directory: -1 with EACCES; other failures mapped as map_errno does.
int open_dir_at(int parent, const char* name, int create, bool path_only);

// Opens the directory `path` as kolm_open_output_root does. With `path_only`
// the last directory is opened for use as a parent only (no listing or
// syncing), which needs search rights but not read rights.
int open_directory_path(const char* path, int create, bool path_only);

// Publication without replacing for file systems that refuse the atomic
// no-replace rename: a hard link under the final name (which never
// overwrites), then the temporary name removed. 1, or 0 with errno and no
// name changed.
int publish_by_link(int parent, int file, const char* temp_name, const char* final_name);

// The modification time as an identity carries it: *stored in nanoseconds
// since 1970 truncated to 100 ns, *marker the exact nanoseconds (low 64 bits).
// False for instants before 1970 or beyond 2^64 - 1 nanoseconds at 100 ns
// resolution.
bool archive_time(int64_t sec, int64_t nsec, uint64_t* stored, uint64_t* marker);

}  // namespace kolm_posix
