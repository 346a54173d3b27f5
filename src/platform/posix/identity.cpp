// Inputs of the archive writers on POSIX: opened relative to a parent walked
// without links, regular files only, and identified by descriptor so that a
// change while reading is seen. Linux cannot keep other writers out of a file,
// so the identity comparison after reading is the guard.
#include "kolm/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

int fill_identity(int fd, kolm_input_identity_t* identity) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) {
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
  identity->size = static_cast<uint64_t>(st.st_size);
  identity->mtime_marker = marker;
  identity->archive_mtime = stored;
  return 1;
}

}  // namespace

FILE* kolm_open_regular_input(const char* path, kolm_input_identity_t* identity) {
  if (path == nullptr || identity == nullptr || path[0] == '\0') return refuse_input(EINVAL);
  const size_t len = std::strlen(path);
  if (len > KOLM_PATH_MAX || !kolm_utf8_is_valid(path) ||
      kolm_has_extended_or_device_prefix(path)) {
    return refuse_input(EINVAL);
  }

  // Split into parent directory and leaf at the last separator.
  char parent[KOLM_PATH_MAX + 1];
  const char* slash = std::strrchr(path, '/');
  const char* leaf = path;
  if (slash == nullptr) {
    std::strcpy(parent, ".");
  } else if (slash == path) {
    std::strcpy(parent, "/");
    leaf = slash + 1;
  } else {
    std::memcpy(parent, path, static_cast<size_t>(slash - path));
    parent[slash - path] = '\0';
    leaf = slash + 1;
  }
  if (!kolm_posix::is_single_component(leaf)) return refuse_input(EINVAL);

  const int dir = kolm_posix::open_directory_path(parent, 0, true);
  if (dir < 0) return nullptr;

  // Refuse what is not a regular file before opening it, so that opening a
  // device cannot have side effects; the check on the open descriptor below
  // is what holds if the name is swapped in between.
  struct stat st;
  int fd = -1;
  int saved = 0;
  if (fstatat(dir, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    saved = kolm_posix::map_errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    saved = EACCES;
  } else {
    fd = openat(dir, leaf, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) saved = kolm_posix::map_errno(errno);
  }
  close(dir);
  if (fd < 0) return refuse_input(saved);

  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return refuse_input(EACCES);
  }
  const int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);

  FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    saved = errno;
    close(fd);
    return refuse_input(saved);
  }
  if (!fill_identity(fd, identity)) {
    saved = errno;
    std::fclose(stream);
    return refuse_input(saved);
  }
  return stream;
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

int kolm_input_identity_equal(const kolm_input_identity_t* left,
                              const kolm_input_identity_t* right) {
  if (left == nullptr || right == nullptr) return 0;
  return left->device == right->device && left->file == right->file &&
                 left->size == right->size && left->mtime_marker == right->mtime_marker
             ? 1
             : 0;
}

int kolm_compress_paths_same_file(const char* output_path, const char* input_path) {
  if (!kolm_utf8_is_valid(output_path) || !kolm_utf8_is_valid(input_path)) {
    errno = EINVAL;
    return -1;
  }
  struct stat out, in;
  if (stat(output_path, &out) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    errno = EACCES;
    return -1;
  }
  if (stat(input_path, &in) != 0) {
    errno = EACCES;
    return -1;
  }
  return out.st_dev == in.st_dev && out.st_ino == in.st_ino ? 1 : 0;
}
