// Inputs of the archive writers on POSIX: opened relative to a parent walked
// without links, regular files only, and identified by descriptor so that a
// change while reading is seen. Linux cannot keep other writers out of a file,
// so the identity comparison after reading is the guard.
#include "kolm/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fs_internal.h"
#include "kolm/platform.h"
#include "kolm/utf8.h"

namespace kolm_posix {

// The largest instant an identity can carry: 2^64 - 1 nanoseconds rounded
// down to a whole 100 ns.
constexpr unsigned __int128 kMaxArchiveNs = 18446744073709551600ull;

bool archive_time(int64_t sec, int64_t nsec, uint64_t* stored, uint64_t* marker) {
  if (sec < 0 || nsec < 0 || nsec > 999999999) return false;
  const unsigned __int128 whole = static_cast<unsigned __int128>(sec) * 1000000000u;
  const unsigned __int128 truncated = whole + static_cast<uint64_t>(nsec / 100 * 100);
  if (truncated > kMaxArchiveNs) return false;
  *stored = static_cast<uint64_t>(truncated);
  *marker = static_cast<uint64_t>(whole + static_cast<uint64_t>(nsec));
  return true;
}

}  // namespace kolm_posix

namespace {

FILE* refuse_input(int e) {
  errno = e;
  return nullptr;
}

// Fills *identity from a stat of the open file: a regular file, or with
// `any_kind` also a link or a directory (whose size counts as 0 here). 1, or
// 0 with errno.
int identity_of(const struct stat& st, kolm_input_identity_t* identity, bool any_kind = false) {
  const bool kind_ok =
      S_ISREG(st.st_mode) || (any_kind && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)));
  if (!kind_ok || st.st_size < 0) {
    errno = EACCES;
    return 0;
  }
  uint64_t stored, marker;
  if (!kolm_posix::archive_time(st.st_mtim.tv_sec, st.st_mtim.tv_nsec, &stored, &marker)) {
    errno = EOVERFLOW;
    return 0;
  }
  identity->device = static_cast<uint64_t>(st.st_dev);
  identity->file = static_cast<uint64_t>(st.st_ino);
  identity->size = S_ISDIR(st.st_mode) ? 0 : static_cast<uint64_t>(st.st_size);
  identity->mtime_marker = marker;
  identity->archive_mtime = stored;
  // A change of the inode (a chmod, a new link, a rewrite that put size and
  // modification time back) moves the change time, which no one can set.
  identity->ctime_marker = static_cast<uint64_t>(st.st_ctim.tv_sec) * 1000000000u +
                           static_cast<uint64_t>(st.st_ctim.tv_nsec);
  return 1;
}

int fill_identity(int fd, kolm_input_identity_t* identity) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    errno = EACCES;
    return 0;
  }
  return identity_of(st, identity);
}

// Splits an input path into its parent directory (written to `parent`, at
// least KOLM_PATH_MAX + 1 bytes) and its leaf. False with errno EINVAL.
bool split_input_path(const char* path, char* parent, const char** leaf) {
  errno = EINVAL;
  if (path == nullptr || path[0] == '\0') return false;
  const size_t len = std::strlen(path);
  if (len > KOLM_PATH_MAX || !kolm_utf8_is_valid(path) ||
      kolm_has_extended_or_device_prefix(path)) {
    return false;
  }
  const char* slash = std::strrchr(path, '/');
  *leaf = path;
  if (slash == nullptr) {
    std::strcpy(parent, ".");
  } else if (slash == path) {
    std::strcpy(parent, "/");
    *leaf = slash + 1;
  } else {
    std::memcpy(parent, path, static_cast<size_t>(slash - path));
    parent[slash - path] = '\0';
    *leaf = slash + 1;
  }
  return kolm_posix::is_single_component(*leaf);
}

// Opens `leaf` in the directory `dir`, already found by `seen` (a stat of
// the name without following a link) to be a regular file: the descriptor,
// or -1 with errno.
int open_seen_leaf(int dir, const char* leaf, const struct stat& seen) {
  // What is not a regular file is refused before it is opened, so that
  // opening a device cannot have side effects; the check on the open
  // descriptor is what holds if the name is swapped in between.
  if (!S_ISREG(seen.st_mode)) {
    errno = EACCES;
    return -1;
  }
  const int fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) errno = kolm_posix::map_errno(errno);
  return fd;
}

// Opens the regular file `leaf` in the directory `dir`: the descriptor, or
// -1 with errno.
int open_leaf(int dir, const char* leaf) {
  struct stat st;
  if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = kolm_posix::map_errno(errno);
    return -1;
  }
  return open_seen_leaf(dir, leaf, st);
}

// Checks and identifies the open input, lets its reads block again and
// wraps it into a stream; the descriptor is closed on failure. The one stat
// of the descriptor also gives the type and permission bits (to *mode when
// not null).
FILE* finish_input(int fd, kolm_input_identity_t* identity, uint32_t* mode = nullptr) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refuse_input(EACCES);
  }
  if (!identity_of(st, identity)) {
    const int saved = errno;
    close(fd);
    return refuse_input(saved);
  }
  if (mode != nullptr) *mode = static_cast<uint32_t>(st.st_mode & (S_IFMT | 07777));
  // O_NONBLOCK is the only status flag the open set; clearing them all
  // makes reads of the regular file block as usual.
  fcntl(fd, F_SETFL, 0);
  FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    const int saved = errno;
    close(fd);
    return refuse_input(saved);
  }
  return stream;
}

}  // namespace

FILE* kolm_open_regular_input(const char* path, kolm_input_identity_t* identity) {
  return kolm_open_regular_input_in(nullptr, path, identity);
}

FILE* kolm_open_regular_input_in(kolm_dir_cache_t* dirs, const char* path,
                                 kolm_input_identity_t* identity) {
  char parent[KOLM_PATH_MAX + 1];
  const char* leaf = nullptr;
  if (identity == nullptr || !split_input_path(path, parent, &leaf)) return refuse_input(EINVAL);

  if (dirs == nullptr) {
    const int dir = kolm_posix::open_directory_path(parent, 0, true);
    if (dir < 0) return nullptr;
    const int fd = open_leaf(dir, leaf);
    const int saved = errno;
    close(dir);
    if (fd < 0) return refuse_input(saved);
    return finish_input(fd, identity);
  }
  bool walked_again = false;
  for (;;) {
    int reused = 0;
    const kolm_handle_t dir = kolm_dir_cache_open(dirs, parent, nullptr, 0, 0, &reused);
    if (dir == KOLM_INVALID_HANDLE) return nullptr;
    const int fd = open_leaf(static_cast<int>(dir), leaf);
    if (fd >= 0) return finish_input(fd, identity);
    if ((errno == EMFILE || errno == ENFILE) && kolm_dir_cache_shrink(dirs)) continue;
    if (errno != ENOENT || !reused || walked_again) return nullptr;
    // The held directory may have been removed (and made again) since it
    // was opened: one walk from the root decides.
    walked_again = true;
    kolm_dir_cache_forget(dirs);
  }
}

int kolm_input_identity_from_stream(FILE* stream, kolm_input_identity_t* identity) {
  if (identity == nullptr) {
    errno = EINVAL;
    return 0;
  }
  const int fd = stream == nullptr ? -1 : fileno(stream);
  if (fd < 0) {
    errno = EBADF;
    return 0;
  }
  return fill_identity(fd, identity);
}

namespace {

// The link `leaf` in `dir` held as itself (never followed), its target read
// into a stream of its own. 1, or 0 with errno.
int open_link(int dir, const char* leaf, kolm_input_t* in) {
  const int fd = openat(dir, leaf, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    errno = kolm_posix::map_errno(errno);
    return 0;
  }
  struct stat st;
  char target[KOLM_PATH_MAX + 2];
  ssize_t len = -1;
  if (fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    len = readlinkat(fd, "", target, sizeof target);
  } else {
    errno = EACCES;
  }
  // A target of 4096 bytes or more is longer than any path this system
  // resolves: refused as too long, never cut.
  if (len < 0 || static_cast<size_t>(len) > KOLM_PATH_MAX || !identity_of(st, &in->identity, true)) {
    const int saved = len > static_cast<ssize_t>(KOLM_PATH_MAX) ? ENAMETOOLONG : errno;
    close(fd);
    errno = saved == 0 ? EACCES : saved;
    return 0;
  }
  const size_t n = static_cast<size_t>(len);
  // One byte more than the target: a memory stream keeps a terminator after
  // what was written, which must not take the target's last byte.
  FILE* stream = n > 0 ? fmemopen(nullptr, n + 1, "w+") : nullptr;
  if (stream == nullptr || std::fwrite(target, 1, n, stream) != n || std::fseek(stream, 0, SEEK_SET) != 0) {
    const int saved = errno != 0 ? errno : ENOMEM;
    if (stream != nullptr) std::fclose(stream);
    close(fd);
    errno = saved;
    return 0;
  }
  in->stream = stream;
  in->handle = fd;
  in->identity.size = n;
  in->mode = static_cast<uint32_t>(st.st_mode & (S_IFMT | 07777));
  return 1;
}

// The directory `leaf` in `dir`, held for its identity only. 1, or 0 with errno.
int open_dir_entry(int dir, const char* leaf, kolm_input_t* in) {
  const int fd = openat(dir, leaf, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    errno = kolm_posix::map_errno(errno);
    return 0;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !identity_of(st, &in->identity, true)) {
    const int saved = errno;
    close(fd);
    errno = saved == 0 ? EACCES : saved;
    return 0;
  }
  in->handle = fd;
  in->mode = static_cast<uint32_t>(st.st_mode & (S_IFMT | 07777));
  return 1;
}

// Opens `leaf` in `dir` by what it is: 1, or 0 with errno.
int open_input_at(int dir, const char* leaf, bool directory, kolm_input_t* in) {
  if (directory) return open_dir_entry(dir, leaf, in);
  struct stat st;
  if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = kolm_posix::map_errno(errno);
    return 0;
  }
  if (S_ISLNK(st.st_mode)) return open_link(dir, leaf, in);
  // The stat that told a link from a file is the check before the open.
  const int fd = open_seen_leaf(dir, leaf, st);
  if (fd < 0) return 0;
  in->stream = finish_input(fd, &in->identity, &in->mode);
  return in->stream != nullptr ? 1 : 0;
}

}  // namespace

int kolm_open_input_in(kolm_dir_cache_t* dirs, const char* path, int directory, kolm_input_t* in) {
  if (in == nullptr) {
    errno = EINVAL;
    return 0;
  }
  in->stream = nullptr;
  in->handle = KOLM_INVALID_HANDLE;
  in->mode = 0;
  // A directory may be named with trailing separators; its leaf is the name
  // before them.
  char trimmed[KOLM_PATH_MAX + 1];
  if (path != nullptr && directory) {
    size_t n = std::strlen(path);
    if (n > KOLM_PATH_MAX) {
      errno = EINVAL;
      return 0;
    }
    while (n > 1 && path[n - 1] == '/') --n;
    std::memcpy(trimmed, path, n);
    trimmed[n] = '\0';
    path = trimmed;
  }
  char parent[KOLM_PATH_MAX + 1];
  const char* leaf = nullptr;
  if (!split_input_path(path, parent, &leaf)) {
    errno = EINVAL;
    return 0;
  }
  if (dirs == nullptr) {
    const int dir = kolm_posix::open_directory_path(parent, 0, true);
    if (dir < 0) return 0;
    const int ok = open_input_at(dir, leaf, directory != 0, in);
    const int saved = errno;
    close(dir);
    errno = saved;
    return ok;
  }
  bool walked_again = false;
  for (;;) {
    int reused = 0;
    const kolm_handle_t dir = kolm_dir_cache_open(dirs, parent, nullptr, 0, 0, &reused);
    if (dir == KOLM_INVALID_HANDLE) return 0;
    if (open_input_at(static_cast<int>(dir), leaf, directory != 0, in)) return 1;
    if ((errno == EMFILE || errno == ENFILE) && kolm_dir_cache_shrink(dirs)) continue;
    if (errno != ENOENT || !reused || walked_again) return 0;
    walked_again = true;
    kolm_dir_cache_forget(dirs);
  }
}

int kolm_input_unchanged(const kolm_input_t* in) {
  if (in == nullptr) {
    errno = EINVAL;
    return 0;
  }
  const int fd = in->handle != KOLM_INVALID_HANDLE ? static_cast<int>(in->handle)
                 : in->stream != nullptr           ? fileno(in->stream)
                                                   : -1;
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    errno = EBADF;
    return 0;
  }
  kolm_input_identity_t now;
  if (!identity_of(st, &now, true)) return 0;
  // A link's size is the length of the target read at open.
  if (S_ISLNK(st.st_mode)) now.size = in->identity.size;
  return kolm_input_identity_equal(&in->identity, &now);
}

void kolm_input_close(kolm_input_t* in) {
  if (in == nullptr) return;
  if (in->stream != nullptr) std::fclose(in->stream);
  if (in->handle != KOLM_INVALID_HANDLE) close(static_cast<int>(in->handle));
  in->stream = nullptr;
  in->handle = KOLM_INVALID_HANDLE;
}

int kolm_compress_output_identity(const char* output_path, kolm_output_identity_t* output) {
  if (output == nullptr || !kolm_utf8_is_valid(output_path)) {
    errno = EINVAL;
    return -1;
  }
  output->exists = 0;
  output->device = 0;
  output->file = 0;
  struct stat st;
  if (stat(output_path, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 1;
    errno = EACCES;
    return -1;
  }
  output->exists = 1;
  output->device = static_cast<uint64_t>(st.st_dev);
  output->file = static_cast<uint64_t>(st.st_ino);
  return 1;
}

int kolm_compress_input_is_output(const kolm_output_identity_t* output, const char* input_path) {
  if (output == nullptr || !kolm_utf8_is_valid(input_path)) {
    errno = EINVAL;
    return -1;
  }
  if (!output->exists) return 0;
  // An input that is a link is stored as the link, never read through, so
  // only the input itself can be the output.
  struct stat in;
  if (lstat(input_path, &in) != 0) {
    errno = EACCES;
    return -1;
  }
  return output->device == static_cast<uint64_t>(in.st_dev) &&
                 output->file == static_cast<uint64_t>(in.st_ino)
             ? 1
             : 0;
}

