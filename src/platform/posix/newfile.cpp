// New files written whole (key files): a temporary file created with the
// final permission bits, written, synced and published without replacing
// anything; any failure before publication removes the temporary file.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kolm/platform.h"
#include "kolm/utf8.h"

namespace {

int refuse(int e) {
  errno = e;
  return 0;
}

// Writes all `length` bytes to `fd` with write(2) directly, so the bytes pass
// through no stream buffer that would outlive the call unwiped. 1 or 0 (errno).
int write_all(int fd, const unsigned char* data, size_t length) {
  while (length > 0) {
    const ssize_t n = write(fd, data, length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (n == 0) return refuse(EIO);
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 1;
}

bool is_dot_name(const char* s) { return std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0; }

}  // namespace

int kolm_write_new_file(const char* path, const void* data, size_t length, unsigned mode) {
  if (path == nullptr || path[0] == '\0' || (data == nullptr && length > 0)) return refuse(EINVAL);
  if (std::strlen(path) > KOLM_PATH_MAX) return refuse(ENAMETOOLONG);
  if (!kolm_utf8_is_valid(path) || kolm_has_extended_or_device_prefix(path)) {
    return refuse(EINVAL);
  }
  char parent[KOLM_PATH_MAX + 1];
  const char* leaf = path;
  kolm_split_disk_path(path, parent, &leaf);
  if (leaf[0] == '\0' || is_dot_name(leaf)) return refuse(EINVAL);

  const kolm_handle_t dir = kolm_open_output_root(parent, 0);
  if (dir == KOLM_INVALID_HANDLE) return 0;
  char temp_name[40];
  kolm_handle_t file = KOLM_INVALID_HANDLE;
  for (int attempt = 0; file == KOLM_INVALID_HANDLE && attempt < 16; ++attempt) {
    kolm_make_temp_name(temp_name, sizeof temp_name, ".kolm-tmp-");
    file = kolm_create_temp(dir, temp_name, mode);
    if (file == KOLM_INVALID_HANDLE && errno != EEXIST) break;
  }
  if (file == KOLM_INVALID_HANDLE) {
    const int saved = errno;
    kolm_close_handle(dir);
    return refuse(saved);
  }

  int failure = 0;
  bool published = false;
  if (!write_all(static_cast<int>(file), static_cast<const unsigned char*>(data), length) ||
      !kolm_flush_handle(file) || !kolm_publish_temp(dir, file, temp_name, leaf, 0)) {
    failure = errno != 0 ? errno : EIO;
  } else {
    published = true;
    // The file is complete under its final name; a failed directory sync is
    // reported but never undone by removing it.
    if (!kolm_sync_directory(dir)) failure = errno != 0 ? errno : EIO;
  }
  if (!published) kolm_delete_temp(dir, file, temp_name);
  kolm_close_handle(file);
  kolm_close_handle(dir);
  if (failure != 0) return refuse(failure);
  return 1;
}
