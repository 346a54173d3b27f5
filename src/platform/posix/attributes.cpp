// Restoring what an archive records beside a file's content: permission
// bits, modification times and symbolic links. Every call works on an open
// handle or relative to the handle of the directory that holds the name, and
// none follows a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fs_internal.h"
#include "kolm/platform.h"
#include "kolm/utf8.h"

namespace {

timespec to_timespec(uint64_t ns) {
  timespec t;
  t.tv_sec = static_cast<time_t>(ns / 1000000000u);
  t.tv_nsec = static_cast<long>(ns % 1000000000u);
  return t;
}

}  // namespace

int kolm_set_mode_and_mtime(kolm_handle_t handle, uint32_t perms, uint64_t mtime_ns) {
  const int fd = static_cast<int>(handle);
  // fchmod applies the bits as given: the umask only shapes creation.
  if (fchmod(fd, static_cast<mode_t>(perms & 07777)) != 0) {
    errno = kolm_posix::map_errno(errno);
    return 0;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(mtime_ns)};
  if (futimens(fd, times) != 0) {
    errno = kolm_posix::map_errno(errno);
    return 0;
  }
  return 1;
}

int kolm_create_symlink(kolm_handle_t parent, const char* name, const char* target,
                        uint64_t mtime_ns) {
  if (name == nullptr || target == nullptr || target[0] == '\0' ||
      !kolm_posix::is_single_component(name)) {
    errno = EINVAL;
    return 0;
  }
  const int dir = static_cast<int>(parent);
  // symlinkat never replaces an existing name of any kind (EEXIST).
  if (symlinkat(target, dir, name) != 0) {
    errno = errno == EEXIST ? EEXIST : kolm_posix::map_errno(errno);
    return 0;
  }
  const timespec times[2] = {{0, UTIME_OMIT}, to_timespec(mtime_ns)};
  if (utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = kolm_posix::map_errno(errno);
    return 0;
  }
  return 1;
}

FILE* kolm_fopen_regular_read(const char* path, int* not_regular) {
  if (not_regular != nullptr) *not_regular = 0;
  if (path == nullptr || !kolm_utf8_is_valid(path)) {
    errno = EINVAL;
    return nullptr;
  }
  // Without O_NONBLOCK opening a FIFO would wait for a writer forever.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    if (not_regular != nullptr) *not_regular = 1;
    errno = EINVAL;
    return nullptr;
  }
  fcntl(fd, F_SETFL, 0);  // reads of the regular file block as usual
  FILE* f = fdopen(fd, "rb");
  if (f == nullptr) {
    const int saved = errno;
    close(fd);
    errno = saved;
  }
  return f;
}
