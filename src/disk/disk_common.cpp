// The pieces backup and restore share: the image label, the zero test, the
// progress line, the same-file test and the private restore snapshot.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "kolm/disk.h"
#include "kolm/pathsafe.h"
#include "kolm/platform.h"
#include "kolm/progress.h"
#include "kolm/stream.h"

namespace {

constexpr const char* kFallbackLabel = "disk-image.raw";
constexpr size_t kSnapshotChunk = 1 << 20;
constexpr int kSnapshotAttempts = 64;

// Length is tested first because the trailing-character test reads leaf[len - 1], which needs at
// least one byte.
bool label_unsuitable(const char* leaf, size_t len) {
  if (len == 0 || len > KOLM_DISK_LABEL_MAX) return true;
  if (std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) return true;
  if (leaf[len - 1] == '.' || leaf[len - 1] == ' ') return true;
  if (disk_label_reserved(leaf, len)) return true;
  for (size_t i = 0; i < len; ++i) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and fail the < 0x20 test,
    // so the byte is widened as unsigned.
    const unsigned char c = static_cast<unsigned char>(leaf[i]);
    if (c < 0x20 || c == 0x7F || c == ':') return true;
  }
  // A reader refuses malformed UTF-8 and display controls in index paths, so
  // such a name would make the archive unreadable.
  return kolm_path_has_unsafe_text(leaf) != 0;
}

}  // namespace

// Works in three shrinking strides: 77 bytes take one 64-byte step, one 8-byte step and five
// single bytes. An empty buffer counts as zero.
int block_is_zero(const uint8_t* buf, size_t len) {
  size_t i = 0;
  uint64_t any = 0;
  // Eight words per step: one branch per 64 bytes keeps the scan at memory speed.
  for (; i + 64 <= len; i += 64) {
    uint64_t w[8];
    // Copying into words avoids any alignment demand on buf.
    std::memcpy(w, buf + i, sizeof w);
    any = w[0] | w[1] | w[2] | w[3] | w[4] | w[5] | w[6] | w[7];
    if (any != 0) return 0;
  }
  for (; i + 8 <= len; i += 8) {
    uint64_t w;
    std::memcpy(&w, buf + i, 8);
    if (w != 0) return 0;
  }
  for (; i < len; ++i) {
    if (buf[i] != 0) return 0;
  }
  return 1;
}

int disk_label_reserved(const char* label, size_t length) {
  return kolm_is_reserved_dos_name(label, length);
}

// Keeps what follows the last slash or backslash, so "a/b\c.img" gives "c.img". A null source or a
// trailing separator leaves an empty leaf and so the fallback. label must hold KOLM_DISK_LABEL_MAX
// + 1 bytes.
void disk_archive_label(const char* source, char* label) {
  const char* leaf = source != nullptr ? source : "";
  for (const char* p = leaf; *p != '\0'; ++p) {
    if (*p == '/' || *p == '\\') leaf = p + 1;
  }
  const size_t len = std::strlen(leaf);
  if (label_unsuitable(leaf, len)) leaf = kFallbackLabel;
  std::snprintf(label, KOLM_DISK_LABEL_MAX + 1, "%s", leaf);
}

void disk_progress(const char* label, uint64_t done, uint64_t total) {
  kolm_progress_position(label, done, total);
}

// Returns 1 for the same file and 0 for different ones; a zero or negative result from the path
// lookup is passed through, so callers must test for negatives separately.
int disk_source_matches_output(FILE* source, const char* output_path) {
  disk_file_identity_t src{}, out{};
  if (!disk_stream_identity(source, &src)) {
    errno = EIO;
    return -1;
  }
  const int found = kolm_path_identity(output_path, &out);
  if (found <= 0) return found;
  return disk_identity_equal(&src, &out) ? 1 : 0;
}

// A variable set to the empty string counts as unset. The result may point into the environment,
// so it must not be freed or kept across changes to it.
const char* disk_snapshot_directory(void) {
  const char* dir = std::getenv("KOLM_TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  dir = std::getenv("TMPDIR");
  if (dir != nullptr && dir[0] != '\0') return dir;
  return "/tmp";
}

FILE* open_private_restore_snapshot(void) {
  const char* dir = disk_snapshot_directory();
  const size_t dlen = std::strlen(dir);
  const char* sep = dlen > 0 && dir[dlen - 1] == '/' ? "" : "/";
  for (int attempt = 0; attempt < kSnapshotAttempts; ++attempt) {
    uint8_t raw[16];
    kolm_random_bytes(raw, sizeof raw);
    char hex[33];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // lands in hex[32].
    for (size_t i = 0; i < sizeof raw; ++i) std::snprintf(hex + 2 * i, 3, "%02x", raw[i]);
    char path[4096 + 64];
    if (std::snprintf(path, sizeof path, "%s%skolm-restore-%s.tmp", dir, sep, hex) >=
        static_cast<int>(sizeof path)) {
      errno = ENAMETOOLONG;
      return nullptr;
    }
    FILE* f = kolm_create_unnamed_scratch(path);
    // Only a name collision earns a new random name; any other failure returns at once with its
    // errno.
    if (f != nullptr || errno != EEXIST) return f;
  }
  errno = EIO;
  return nullptr;
}

// Copies archive_size bytes from the start of source, moving its position but leaving it open. The
// caller closes the returned stream, which is positioned at its start.
FILE* copy_private_restore_snapshot(FILE* source, uint64_t archive_size) {
  if (kolm_fseek64(source, 0, SEEK_SET) != 0) return nullptr;
  FILE* snap = open_private_restore_snapshot();
  if (snap == nullptr) return nullptr;
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[kSnapshotChunk]);
  int err = buf == nullptr ? ENOMEM : 0;
  for (uint64_t left = archive_size; err == 0 && left > 0;) {
    const size_t want = left < kSnapshotChunk ? static_cast<size_t>(left) : kSnapshotChunk;
    // End of file need not set errno, so clearing it first lets a source shorter than archive_size
    // report EIO instead of a stale code.
    errno = 0;
    const size_t got = std::fread(buf.get(), 1, want, source);
    if (got == 0) {
      err = errno != 0 ? errno : EIO;
      break;
    }
    errno = 0;
    if (std::fwrite(buf.get(), 1, got, snap) != got) {
      err = errno != 0 ? errno : EIO;
      break;
    }
    left -= got;
  }
  if (err == 0) {
    errno = 0;
    // Flushing here brings out write errors still held in the buffer before the snapshot is handed
    // over.
    if (std::fflush(snap) != 0 || kolm_fseek64(snap, 0, SEEK_SET) != 0) {
      err = errno != 0 ? errno : EIO;
    }
  }
  if (err != 0) {
    std::fclose(snap);
    // Set after fclose, which may itself change errno.
    errno = err;
    return nullptr;
  }
  return snap;
}
