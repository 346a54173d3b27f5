// Guarded directory walks, temporary outputs and their publication on POSIX.
// Every name is resolved relative to a held directory descriptor and no link
// is ever followed, so another process cannot redirect a write by swapping a
// directory for a link while the program runs.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fs_internal.h"
#include "kolm/platform.h"
#include "kolm/utf8.h"
#include "signal_internal.h"

namespace kolm_posix {

int map_errno(int e) {
  switch (e) {
    case ENOENT:
    case EEXIST:
    case EINVAL:
    case ENAMETOOLONG:
    case ENOSPC:
    case EDQUOT:
    case EROFS:
    case EIO:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EFBIG:
      return e;
    default:
      return EACCES;
  }
}

bool is_single_component(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  return std::strchr(name, '/') == nullptr;
}

namespace {

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The temporary name must still be the file we created: a rename or removal
// by name must never act on something another process put in its place.
bool name_is_file(int parent, const char* name, int file) {
  struct stat by_name, by_handle;
  if (fstatat(parent, name, &by_name, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = map_errno(errno);
    return false;
  }
  if (fstat(file, &by_handle) != 0 || !same_inode(by_name, by_handle)) {
    errno = EACCES;
    return false;
  }
  return true;
}

}  // namespace

int open_dir_at(int parent, const char* name, int create, bool path_only) {
  const int flags = (path_only ? O_PATH : O_RDONLY) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  for (int attempt = 0;; ++attempt) {
    int fd = openat(parent, name, flags);
    if (fd >= 0) {
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(fd);
        return fail(EACCES);
      }
      return fd;
    }
    if (errno != ENOENT || !create || attempt > 0) return fail(map_errno(errno));
    // Another process may create the name between the two calls; the open
    // that follows still refuses anything but a real directory.
    if (mkdirat(parent, name, 0777) != 0 && errno != EEXIST) return fail(map_errno(errno));
  }
}

int open_root_dir() {
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(EACCES);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    close(fd);
    return fail(EACCES);
  }
  return fd;
}

bool make_absolute(const char* path, const char* cwd, absolute_path_t* out) {
  out->depth = 0;
  if (path == nullptr || path[0] == '\0') path = ".";
  if (!kolm_utf8_is_valid(path) || kolm_has_extended_or_device_prefix(path)) return refuse(EINVAL);

  // Absolute form: the current directory (which the kernel reports without
  // links) followed by the path, unless the path is already absolute.
  char* absolute = out->text;
  size_t used = 0;
  const size_t len = std::strlen(path);
  if (path[0] != '/') {
    if (cwd == nullptr) {
      if (getcwd(absolute, kAbsoluteMax) == nullptr) return refuse(EINVAL);
    } else {
      const size_t n = std::strlen(cwd);
      if (n >= kAbsoluteMax) return refuse(EINVAL);
      std::memcpy(absolute, cwd, n + 1);
    }
    used = std::strlen(absolute);
    if (used + 1 + len >= kAbsoluteMax) return refuse(EINVAL);
    absolute[used++] = '/';
  } else if (len >= kAbsoluteMax) {
    return refuse(EINVAL);
  }
  std::memcpy(absolute + used, path, len + 1);

  // Resolve "." and ".." on the text: the result names the directory the
  // user meant without consulting the file system, and since links are
  // refused on the walk, the text and the tree agree. Components are
  // rewritten in place as NUL-terminated strings.
  size_t depth = 0;
  char* p = absolute;
  while (*p != '\0') {
    while (*p == '/') *p++ = '\0';
    if (*p == '\0') break;
    char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    if (*p == '/') *p++ = '\0';
    if (std::strcmp(start, ".") == 0) continue;
    if (std::strcmp(start, "..") == 0) {
      if (depth > 0) --depth;
      continue;
    }
    out->comp[depth++] = start;
  }
  out->depth = depth;
  return true;
}

namespace {

// Opens the directory named by the first `depth` components of `abs`,
// walked from "/" without following a link; the last one read-only unless
// `path_only`, the others for search only.
int open_components(const absolute_path_t& abs, size_t depth, int create, bool path_only) {
  int fd = open_root_dir();
  if (fd < 0) return -1;
  for (size_t i = 0; i < depth; ++i) {
    const bool last = i + 1 == depth;
    int next = open_dir_at(fd, abs.comp[i], create, path_only || !last);
    const int saved = errno;
    close(fd);
    if (next < 0) return fail(saved);
    fd = next;
  }
  return fd;
}

}  // namespace

int open_directory_path(const char* path, int create, bool path_only) {
  absolute_path_t abs;
  if (!make_absolute(path, nullptr, &abs)) return -1;
  return open_components(abs, abs.depth, create, path_only);
}

int publish_by_link(int parent, int file, const char* temp_name, const char* final_name) {
  if (linkat(parent, temp_name, parent, final_name, 0) != 0) return refuse(map_errno(errno));
  if (unlinkat(parent, temp_name, 0) == 0) return 1;
  const int saved = map_errno(errno);
  // Leave no second name behind: take back the link just made, but only if
  // the final name is still our file.
  if (name_is_file(parent, final_name, file)) unlinkat(parent, final_name, 0);
  errno = saved;
  return 0;
}

}  // namespace kolm_posix

using kolm_posix::fail;
using kolm_posix::refuse;
using kolm_posix::is_single_component;
using kolm_posix::map_errno;

namespace {

int fd_of(kolm_handle_t h) { return static_cast<int>(h); }

// The names the temporary-then-publish layer gives a file before it is
// published; a file without a name gets one of them before a replacing
// rename.
bool is_temporary_name(const char* name) {
  return std::strncmp(name, ".kolm-tmp-", 10) == 0 || std::strncmp(name, ".kolm-archive-", 14) == 0;
}

kolm_handle_t handle_of(int fd) { return fd < 0 ? KOLM_INVALID_HANDLE : fd; }

}  // namespace

FILE* kolm_fopen_path(const char* path, const char* mode) {
  if (!kolm_utf8_is_valid(path) || !kolm_utf8_is_valid(mode)) {
    errno = EINVAL;
    return nullptr;
  }
  return std::fopen(path, mode);
}

kolm_path_kind_t kolm_path_kind(const char* path) {
  if (!kolm_utf8_is_valid(path)) {
    errno = EINVAL;
    return KOLM_PATH_UNREADABLE;
  }
  // Classified as an input is opened: resolved on its text and walked from
  // "/", so a link on the way makes the path unreadable and a link at its
  // end is OTHER, also when the path ends in "/".
  kolm_posix::absolute_path_t abs;
  if (!kolm_posix::make_absolute(path, nullptr, &abs)) return KOLM_PATH_UNREADABLE;
  if (abs.depth == 0) return KOLM_PATH_DIRECTORY;
  const int dir = kolm_posix::open_components(abs, abs.depth - 1, 0, true);
  if (dir < 0) return KOLM_PATH_UNREADABLE;
  struct stat st;
  const int rc = fstatat(dir, abs.comp[abs.depth - 1], &st, AT_SYMLINK_NOFOLLOW);
  const int saved = errno;
  close(dir);
  if (rc != 0) {
    errno = kolm_posix::map_errno(saved);
    return KOLM_PATH_UNREADABLE;
  }
  if (S_ISREG(st.st_mode)) return KOLM_PATH_REGULAR;
  if (S_ISDIR(st.st_mode)) return KOLM_PATH_DIRECTORY;
  if (S_ISLNK(st.st_mode)) return KOLM_PATH_LINK;
  return KOLM_PATH_OTHER;
}

struct kolm_dir_t {
  DIR* dir;
};

kolm_dir_t* kolm_dir_open(const char* path) {
  if (!kolm_utf8_is_valid(path)) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    errno = map_errno(errno);
    return nullptr;
  }
  kolm_dir_t* d = new (std::nothrow) kolm_dir_t;
  if (d == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  d->dir = fdopendir(fd);
  if (d->dir == nullptr) {
    const int saved = errno;
    close(fd);
    delete d;
    errno = saved;
    return nullptr;
  }
  return d;
}

int kolm_dir_next(kolm_dir_t* dir, const char** name) {
  if (dir == nullptr || name == nullptr) return fail(EINVAL);
  errno = 0;
  struct dirent* e = readdir(dir->dir);
  if (e == nullptr) return errno == 0 ? 0 : -1;
  *name = e->d_name;
  return 1;
}

int kolm_dir_next_kind(kolm_dir_t* dir, const char** name, kolm_path_kind_t* kind) {
  if (dir == nullptr || name == nullptr || kind == nullptr) return fail(EINVAL);
  errno = 0;
  struct dirent* e = readdir(dir->dir);
  if (e == nullptr) return errno == 0 ? 0 : -1;
  *name = e->d_name;
  const char* n = e->d_name;
  if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
    *kind = KOLM_PATH_DIRECTORY;
    return 1;
  }
  switch (e->d_type) {
    case DT_REG:
      *kind = KOLM_PATH_REGULAR;
      return 1;
    case DT_DIR:
      *kind = KOLM_PATH_DIRECTORY;
      return 1;
    case DT_LNK:
      *kind = KOLM_PATH_LINK;
      return 1;
    case DT_UNKNOWN:
      break;
    default:  // devices, FIFOs, sockets
      *kind = KOLM_PATH_OTHER;
      return 1;
  }
  // The file system does not report types in its listings: ask, without
  // following a link, relative to the listed directory.
  struct stat st;
  if (fstatat(dirfd(dir->dir), n, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *kind = KOLM_PATH_UNREADABLE;
  } else if (S_ISREG(st.st_mode)) {
    *kind = KOLM_PATH_REGULAR;
  } else if (S_ISDIR(st.st_mode)) {
    *kind = KOLM_PATH_DIRECTORY;
  } else if (S_ISLNK(st.st_mode)) {
    *kind = KOLM_PATH_LINK;
  } else {
    *kind = KOLM_PATH_OTHER;
  }
  return 1;
}

void kolm_dir_close(kolm_dir_t* dir) {
  if (dir == nullptr) return;
  closedir(dir->dir);
  delete dir;
}

kolm_handle_t kolm_open_output_root(const char* root_path, int create) {
  return handle_of(kolm_posix::open_directory_path(root_path, create, false));
}

kolm_handle_t kolm_open_relative_dir(kolm_handle_t parent, const char* name, int create) {
  if (!is_single_component(name)) return fail(EINVAL);
  return handle_of(kolm_posix::open_dir_at(fd_of(parent), name, create, false));
}

kolm_handle_t kolm_create_temp(kolm_handle_t parent, const char* name, unsigned mode) {
  if (!is_single_component(name)) return fail(EINVAL);
  int fd = openat(fd_of(parent), name, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                  static_cast<mode_t>(mode & 0777));
  if (fd < 0) return fail(map_errno(errno));
  // Removed by the signal handlers until it is published or discarded.
  kolm_posix::track_temp(fd_of(parent), name, fd);
  return fd;
}

kolm_handle_t kolm_create_anonymous(kolm_handle_t parent) {
  // Naming the file later goes through its /proc entry; without /proc the
  // file could be written but never published.
  static const bool can_name = access("/proc/self/fd", X_OK) == 0;
  if (!can_name) return fail(ENOTSUP);
  int fd = openat(fd_of(parent), ".", O_TMPFILE | O_RDWR | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd >= 0) return fd;
  // EOPNOTSUPP: the file system cannot; EISDIR or EINVAL: the system is too
  // old to know the flag.
  if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return fail(ENOTSUP);
  return fail(map_errno(errno));
}

int kolm_publish_anonymous(kolm_handle_t parent, kolm_handle_t file, const char* final_name) {
  if (!is_single_component(final_name)) return refuse(EINVAL);
  // A new name never replaces an existing one: EEXIST. The descriptor is
  // linked directly where the system lets this process do so; everywhere
  // else through its /proc entry, which kolm_create_anonymous checked.
  static std::atomic<bool> direct{true};
  const bool tried_direct = direct.load(std::memory_order_relaxed);
  bool linked = false;
  if (tried_direct) {
    linked = linkat(fd_of(file), "", fd_of(parent), final_name, AT_EMPTY_PATH) == 0;
    if (!linked && errno != ENOENT && errno != EPERM) return refuse(map_errno(errno));
  }
  if (!linked) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_of(file));
    if (linkat(AT_FDCWD, self, fd_of(parent), final_name, AT_SYMLINK_FOLLOW) != 0) {
      return refuse(map_errno(errno));
    }
    // The direct link was refused where the other way works: not permitted.
    if (tried_direct) direct.store(false, std::memory_order_relaxed);
  }
  // A temporary name given before a replacing rename is removed by the
  // signal handlers until that rename or the discard.
  if (is_temporary_name(final_name)) kolm_posix::track_temp(fd_of(parent), final_name, fd_of(file));
  return 1;
}

kolm_handle_t kolm_duplicate_handle(kolm_handle_t handle) {
  int fd = fcntl(fd_of(handle), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(map_errno(errno));
  return fd;
}

FILE* kolm_stream_from_handle(kolm_handle_t handle, const char* mode) {
  return fdopen(fd_of(handle), mode);
}

int kolm_flush_handle(kolm_handle_t handle) {
  while (fsync(fd_of(handle)) != 0) {
    if (errno != EINTR) return 0;
  }
  return 1;
}

void kolm_start_writeback(kolm_handle_t handle, uint64_t offset, uint64_t length) {
  if (offset > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX)) return;
  sync_file_range(fd_of(handle), static_cast<off64_t>(offset), static_cast<off64_t>(length),
                  SYNC_FILE_RANGE_WRITE);
}

int kolm_sync_directory(kolm_handle_t dir) {
  while (fsync(fd_of(dir)) != 0) {
    if (errno == EINTR) continue;
    // Some file systems cannot sync a directory at all; their renames are
    // as durable as they get.
    return errno == EINVAL || errno == EOPNOTSUPP || errno == ENOTSUP ? 1 : 0;
  }
  return 1;
}

namespace {

int sync_fs_of(int fd) {
  while (syncfs(fd) != 0) {
    if (errno != EINTR) return 0;
  }
  return 1;
}

}  // namespace

void kolm_fs_set_init(kolm_fs_set_t* set) {
  set->count = 0;
  set->overflowed = 0;
}

int kolm_fs_set_add(kolm_fs_set_t* set, kolm_handle_t handle) {
  struct stat st;
  if (fstat(fd_of(handle), &st) != 0) return -1;
  const uint64_t dev = static_cast<uint64_t>(st.st_dev);
  for (int k = 0; k < set->count; ++k) {
    if (set->device[k] == dev) return 0;
  }
  if (set->count == KOLM_FS_SET_MAX) {
    set->overflowed = 1;
    return sync_fs_of(fd_of(handle)) ? 0 : -1;
  }
  set->device[set->count] = dev;
  set->handle[set->count] = handle;
  ++set->count;
  return 1;
}

int kolm_fs_set_sync(const kolm_fs_set_t* set) {
  for (int k = 0; k < set->count; ++k) {
    if (!sync_fs_of(fd_of(set->handle[k]))) return 0;
  }
  return 1;
}

int kolm_sync_file_systems(const kolm_handle_t* handles, int count) {
  kolm_fs_set_t set;
  kolm_fs_set_init(&set);
  for (int i = 0; i < count; ++i) {
    if (kolm_fs_set_add(&set, handles[i]) < 0) return 0;
  }
  return kolm_fs_set_sync(&set);
}

int kolm_publish_temp(kolm_handle_t parent, kolm_handle_t file, const char* temp_name,
                      const char* final_name, int replace) {
  if (!is_single_component(temp_name) || !is_single_component(final_name)) return refuse(EINVAL);
  const int dir = fd_of(parent);
  if (!kolm_posix::name_is_file(dir, temp_name, fd_of(file))) return 0;
  if (replace) {
    if (renameat(dir, temp_name, dir, final_name) != 0) return refuse(map_errno(errno));
    kolm_posix::untrack_temp(dir, temp_name);
    return 1;
  }
  int published = renameat2(dir, temp_name, dir, final_name, RENAME_NOREPLACE) == 0;
  if (!published) {
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP && errno != ENOTSUP) {
      return refuse(map_errno(errno));
    }
    published = kolm_posix::publish_by_link(dir, fd_of(file), temp_name, final_name);
  }
  if (published) kolm_posix::untrack_temp(dir, temp_name);
  return published;
}

int kolm_delete_temp(kolm_handle_t parent, kolm_handle_t file, const char* temp_name) {
  if (!is_single_component(temp_name)) return refuse(EINVAL);
  const int dir = fd_of(parent);
  // Whatever the outcome, the name is no longer a temporary of ours to
  // remove: gone, someone else's, or left in place by a failed removal.
  int removed = 0;
  if (kolm_posix::name_is_file(dir, temp_name, fd_of(file))) {
    removed = unlinkat(dir, temp_name, 0) == 0;
    if (!removed) errno = map_errno(errno);
  }
  const int saved = errno;
  kolm_posix::untrack_temp(dir, temp_name);
  errno = saved;
  return removed;
}

int kolm_close_handle(kolm_handle_t handle) {
  if (handle == KOLM_INVALID_HANDLE) return 1;
  // On Linux the descriptor is released even when close reports EINTR.
  if (close(fd_of(handle)) != 0 && errno != EINTR) return 0;
  return 1;
}
