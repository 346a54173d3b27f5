// Disk-image support on POSIX: sizes by fstat or BLKGETSIZE64, identities by
// st_dev and st_ino, exclusive block-device opens, unnamed scratch files.
#include "kolm/device.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kolm/utf8.h"

namespace {

// The inode number is split into two halves: 0x100000002 becomes high 1 and low 2.
void identity_of(const struct stat& st, disk_file_identity_t* id) {
  const uint64_t ino = static_cast<uint64_t>(st.st_ino);
  id->volume_serial = static_cast<uint64_t>(st.st_dev);
  id->file_index_high = static_cast<uint32_t>(ino >> 32);
  id->file_index_low = static_cast<uint32_t>(ino);
}

int descriptor_of(FILE* stream) {
  const int fd = stream == nullptr ? -1 : fileno(stream);
  if (fd < 0) errno = EBADF;
  return fd;
}

// Closes fd and fails with errno e.
FILE* close_failing(int fd, int e) {
  // The caller's errno was copied into e before this close, which could overwrite it.
  close(fd);
  errno = e;
  return nullptr;
}

// The stream over fd (closed on failure), unbuffered when asked.
FILE* stream_of(int fd, const char* mode, bool unbuffered) {
  FILE* f = fdopen(fd, mode);
  if (f == nullptr) return close_failing(fd, errno);
  // setvbuf has to come before any other operation on the stream.
  if (unbuffered) std::setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

bool path_ok(const char* path) {
  if (path != nullptr && kolm_utf8_is_valid(path)) return true;
  errno = EINVAL;
  return false;
}

}  // namespace

FILE* kolm_open_disk_source(const char* path) {
  if (!path_ok(path)) return nullptr;
  // O_NONBLOCK keeps the open itself from hanging, for instance on a FIFO without a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Reads of a file or a device wait for their data as usual.
  const int fl = fcntl(fd, F_GETFL);
  // Only O_NONBLOCK is cleared; the other status flags are written back as they were read.
  if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return close_failing(fd, errno);
  return stream_of(fd, "rb", true);
}

int64_t get_device_size(FILE* stream) {
  const int fd = descriptor_of(stream);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  if (S_ISREG(st.st_mode)) return st.st_size;
  // fstat gives no usable size for a block device, so the kernel is asked for its length in bytes.
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return -1;
    // A larger value would turn negative in the cast and look like a failure.
    if (bytes > static_cast<uint64_t>(INT64_MAX)) {
      errno = EOVERFLOW;
      return -1;
    }
    return static_cast<int64_t>(bytes);
  }
  errno = EINVAL;
  return -1;
}

int disk_stream_identity(FILE* stream, disk_file_identity_t* identity) {
  const int fd = descriptor_of(stream);
  struct stat st;
  // Each failure is reported as EIO, replacing the EBADF that descriptor_of may have set.
  if (fd < 0 || identity == nullptr || fstat(fd, &st) != 0) {
    errno = EIO;
    return 0;
  }
  identity_of(st, identity);
  return 1;
}

// Returns 1 with the identity, 0 when nothing has that name, and -1 on failure. stat follows
// links, so a link yields the identity of its target.
int kolm_path_identity(const char* path, disk_file_identity_t* identity) {
  if (!path_ok(path) || identity == nullptr) {
    errno = EINVAL;
    return -1;
  }
  struct stat st;
  if (stat(path, &st) != 0) {
    // ENOTDIR means that a parent in the path is not a directory, so the name cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    errno = EACCES;
    return -1;
  }
  identity_of(st, identity);
  return 1;
}

int kolm_inspect_target(const char* path, kolm_target_info_t* info) {
  // path_ok runs first, so *path is not read through a null pointer.
  if (!path_ok(path) || info == nullptr || *path == '\0') {
    errno = EINVAL;
    return 0;
  }
  *info = kolm_target_info_t{};
  struct stat st;
  // lstat describes a link itself, which is what lets KOLM_TARGET_LINK be reported.
  if (lstat(path, &st) != 0) {
    // Only ENOENT counts as absent; ENOTDIR is a failure here, unlike in kolm_path_identity.
    if (errno != ENOENT) return 0;
    info->kind = KOLM_TARGET_ABSENT;
    return 1;
  }
  if (S_ISREG(st.st_mode))
    info->kind = KOLM_TARGET_REGULAR;
  else if (S_ISLNK(st.st_mode))
    info->kind = KOLM_TARGET_LINK;
  else if (S_ISDIR(st.st_mode))
    info->kind = KOLM_TARGET_DIRECTORY;
  else if (S_ISBLK(st.st_mode))
    info->kind = KOLM_TARGET_BLOCK_DEVICE;
  else
    info->kind = KOLM_TARGET_OTHER;
  info->links = static_cast<uint64_t>(st.st_nlink);
  identity_of(st, &info->identity);
  return 1;
}

// The caller passes the identity it saw earlier, and the open succeeds only if the path still
// leads to that same block device.
FILE* kolm_open_block_device(const char* path, const disk_file_identity_t* expected) {
  if (!path_ok(path) || expected == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // On Linux, O_EXCL without O_CREAT makes the open of a block device fail while the system is
  // using it, for example when it is mounted.
  const int fd = open(path, O_WRONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  disk_file_identity_t now{};
  if (fstat(fd, &st) != 0) return close_failing(fd, errno);
  identity_of(st, &now);
  // The test reads the open descriptor, not the path, so what was checked is what will be written
  // even if the name changes meanwhile.
  if (!S_ISBLK(st.st_mode) || !disk_identity_equal(&now, expected)) {
    return close_failing(fd, EACCES);
  }
  return stream_of(fd, "wb", true);
}

FILE* kolm_create_unnamed_scratch(const char* path) {
  if (!path_ok(path)) return nullptr;
  // O_EXCL refuses a name that already exists, so the unlink below is meant for the file just
  // created.
  const int fd = open(path, O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  // A file that keeps its name could be opened by others: never used.
  if (unlink(path) != 0) return close_failing(fd, errno);
  // With its name gone, the file's storage is released when the last descriptor closes.
  return stream_of(fd, "w+b", false);
}

int kolm_stream_sync(FILE* stream) {
  const int fd = descriptor_of(stream);
  // fsync covers only what the kernel has, so the stream's own buffer must be flushed first.
  if (fd < 0 || std::fflush(stream) != 0) return -1;
  return fsync(fd) == 0 ? 0 : -1;
}

int kolm_stream_set_size(FILE* stream, uint64_t size) {
  const int fd = descriptor_of(stream);
  // Bytes left in the buffer could otherwise be written after the resize and extend the file
  // again.
  if (fd < 0 || std::fflush(stream) != 0) return -1;
  // off_t is signed, so a size above INT64_MAX would not survive the cast.
  if (size > static_cast<uint64_t>(INT64_MAX)) {
    errno = EFBIG;
    return -1;
  }
  return ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : -1;
}
