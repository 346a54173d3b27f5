// The private scratch workspace on POSIX: created exclusively with mode 0700
// in the temporary directory, removed by a walk relative to directory
// descriptors that never follows a link. The removal uses only system calls
// that are safe inside a signal handler (openat, getdents64, unlinkat, fstat,
// fstatat, lseek, close), fixed-size stack buffers and no allocation, so an
// interrupted run can remove its workspace from the handler.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fs_internal.h"
#include "kolm/platform.h"
#include "kolm/utf8.h"

namespace {

constexpr char kWorkspacePrefix[] = "kolm-bench-";
constexpr int kCreateAttempts = 64;
// Directories below the removed one that the walk holds open at most; a
// deeper tree fails with ELOOP where it goes deeper and the rest is removed.
constexpr int kMaxDepth = 256;
// Listings of one directory at most: a listing that removed anything is
// followed by another, which finds what a file system that reorders its
// listing after removals may have skipped, or what appeared meanwhile.
constexpr int kMaxPasses = 4;

using kolm_posix::fail;
using kolm_posix::refuse;

bool is_dot_name(const char* name, bool dot_dot_too) {
  return name[0] == '.' && (name[1] == '\0' || (dot_dot_too && name[1] == '.' && name[2] == '\0'));
}

// The next component of the path at *p: NUL-terminated in place, *p moved
// past it; null when only separators remain.
char* next_component(char** p) {
  char* s = *p;
  while (*s == '/') ++s;
  if (*s == '\0') {
    *p = s;
    return nullptr;
  }
  char* start = s;
  while (*s != '\0' && *s != '/') ++s;
  if (*s == '/') *s++ = '\0';
  *p = s;
  return start;
}

// Opens the directory that holds the last component of the absolute `path`,
// walked from "/" one component at a time without following a link (each
// opened for search only), and points *leaf at that last component inside
// `text` (a copy of the path, `capacity` bytes). -1 with errno: EINVAL for a
// relative path, "/" itself, a ".." component or a last component ".";
// ENAMETOOLONG when the path does not fit; ENOENT when a directory on the way
// is missing; EACCES for a link or non-directory on the way.
int open_parent(const char* path, char* text, size_t capacity, const char** leaf) {
  if (path == nullptr || path[0] != '/') return fail(EINVAL);
  const size_t n = std::strlen(path);
  if (n >= capacity) return fail(ENAMETOOLONG);
  std::memcpy(text, path, n + 1);
  char* p = text;
  char* comp = next_component(&p);
  if (comp == nullptr) return fail(EINVAL);
  int fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(EACCES);
  for (;;) {
    char* next = next_component(&p);
    if (is_dot_name(comp, true) && (next == nullptr || comp[1] == '.')) {
      close(fd);
      return fail(EINVAL);
    }
    if (next == nullptr) {
      *leaf = comp;
      return fd;
    }
    if (!is_dot_name(comp, false)) {
      const int child = openat(fd, comp, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      const int e = errno;
      close(fd);
      if (child < 0) return fail(kolm_posix::map_errno(e));
      struct stat st;
      if (fstat(child, &st) != 0 || !S_ISDIR(st.st_mode)) {
        close(child);
        return fail(EACCES);
      }
      fd = child;
    }
    comp = next;
  }
}

// Names inside a directory can be removed only with write and search rights
// on it; a directory made read-only inside the tree (an extracted tree may
// restore such modes) is given the owner's rights back first. False with
// errno when that is needed and not allowed.
bool make_removable(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  constexpr mode_t kOwnerNeeds = S_IWUSR | S_IXUSR | S_IRUSR;
  if ((st.st_mode & kOwnerNeeds) == kOwnerNeeds) return true;
  return fchmod(fd, (st.st_mode & 07777) | kOwnerNeeds) == 0;
}

// What a removal acts on: the directory holding the last component of the
// path, open, and that component (inside `text`, a copy of the path).
struct removal_target_t {
  char text[KOLM_WORKSPACE_FILE_PATH_MAX];
  const char* leaf;
  int parent;
};

// The start of both removals: 1 with t->parent open; 0 when there is nothing
// to remove (an empty path, or a directory on the way is missing); -1 with
// errno.
int open_removal_target(const char* path, removal_target_t* t) {
  if (path == nullptr) return fail(EINVAL);
  if (path[0] == '\0') return 0;
  t->parent = open_parent(path, t->text, sizeof t->text, &t->leaf);
  if (t->parent >= 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// One directory of the walk: its descriptor and where its listing resumes.
struct level_t {
  int fd;
  int passes;          // listings started
  int failed;          // something below could not be removed
  int64_t pos;         // listing position of the next entry to look at
  uint64_t child_ino;  // the directory entered from here
  uint64_t skip_ino;   // the child just left: not entered again
  uint64_t removed_at_pass;
};

// The fixed part of a getdents64 record, read field by field: the records
// are 8-byte aligned but typed access to a byte buffer is not portable.
struct dirent_view_t {
  uint64_t ino;
  int64_t next_pos;
  unsigned short reclen;
  unsigned char type;
  const char* name;
};

constexpr size_t kDirentNameOffset = 19;  // d_ino 8, d_off 8, d_reclen 2, d_type 1
constexpr unsigned char kDirentDir = 4;   // DT_DIR

dirent_view_t view_at(const char* buf) {
  dirent_view_t v;
  std::memcpy(&v.ino, buf, 8);
  std::memcpy(&v.next_pos, buf + 8, 8);
  std::memcpy(&v.reclen, buf + 16, 2);
  v.type = static_cast<unsigned char>(buf[18]);
  v.name = buf + kDirentNameOffset;
  return v;
}

struct walk_t {
  level_t stack[kMaxDepth + 1];
  int top;
  uint64_t removed;
  int first_error;

  void note(level_t* l, int e) {
    if (first_error == 0) first_error = e;
    l->failed = 1;
  }
  void start_pass(level_t* l) {
    l->passes += 1;
    l->pos = 0;
    l->removed_at_pass = removed;
    if (lseek(l->fd, 0, SEEK_SET) != 0) note(l, EIO);
  }
  // Ends the listing of the top directory; the parent resumes at the entry
  // of the directory just left, which is then removed. It is never entered
  // a second time in a row: when it still holds something (what failed
  // below, or what appeared meanwhile) it counts as failed, so the walk ends
  // even while another process keeps adding names.
  void leave() {
    level_t* l = &stack[top];
    close(l->fd);
    const int failed = l->failed;
    --top;
    level_t* parent = &stack[top];
    if (failed) parent->failed = 1;
    parent->skip_ino = parent->child_ino;
    if (lseek(parent->fd, parent->pos, SEEK_SET) < 0) note(parent, EIO);
  }
  // Removes or enters one entry of the top directory; true when it entered.
  bool visit(level_t* l, const dirent_view_t& d, int64_t entry_pos) {
    const char* name = d.name;
    if (is_dot_name(name, true)) return false;
    if (d.type != kDirentDir) {
      if (unlinkat(l->fd, name, 0) == 0) {
        ++removed;
        return false;
      }
      if (errno == ENOENT) return false;
      if (errno != EISDIR && errno != EPERM) {
        note(l, kolm_posix::map_errno(errno));
        return false;
      }
    }
    if (unlinkat(l->fd, name, AT_REMOVEDIR) == 0) {
      ++removed;
      return false;
    }
    const int e = errno;
    if (e == ENOENT) return false;
    if (e == ENOTDIR && d.type == kDirentDir) {
      // Replaced by a file or link since it was listed: remove that instead.
      if (unlinkat(l->fd, name, 0) == 0 || errno == ENOENT) {
        ++removed;
        return false;
      }
      note(l, kolm_posix::map_errno(errno));
      return false;
    }
    if (e != ENOTEMPTY && e != EEXIST) {
      note(l, kolm_posix::map_errno(e));
      return false;
    }
    if (d.ino != 0 && d.ino == l->skip_ino) {
      note(l, ENOTEMPTY);
      return false;
    }
    if (top >= kMaxDepth) {
      note(l, ELOOP);
      return false;
    }
    // O_NOFOLLOW with O_DIRECTORY: a link put here since the listing is
    // refused, so the walk only ever enters real directories below the top.
    const int fd = openat(l->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno != ENOENT) note(l, kolm_posix::map_errno(errno));
      return false;
    }
    if (!make_removable(fd)) {
      note(l, kolm_posix::map_errno(errno));
      close(fd);
      return false;
    }
    l->pos = entry_pos;
    l->child_ino = d.ino;
    level_t* child = &stack[++top];
    child->fd = fd;
    child->passes = 0;
    child->failed = 0;
    child->child_ino = 0;
    child->skip_ino = 0;
    start_pass(child);
    return true;
  }
};

// Removes everything inside the directory open as `fd` (which stays open).
// 0, or the errno of the first failure.
int remove_contents(int fd) {
  walk_t w;
  w.top = 0;
  w.removed = 0;
  w.first_error = 0;
  level_t* root = &w.stack[0];
  root->fd = fd;
  root->passes = 0;
  root->failed = 0;
  root->child_ino = 0;
  root->skip_ino = 0;
  w.start_pass(root);
  alignas(8) char buf[4096];
  for (;;) {
    level_t* l = &w.stack[w.top];
    const long n = syscall(SYS_getdents64, l->fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n < 0) {
        w.note(l, kolm_posix::map_errno(errno));
      } else if (!l->failed && w.removed > l->removed_at_pass && l->passes < kMaxPasses) {
        w.start_pass(l);
        continue;
      }
      if (w.top == 0) break;
      w.leave();
      continue;
    }
    bool entered = false;
    for (long off = 0; off < n && !entered;) {
      const dirent_view_t d = view_at(buf + off);
      if (d.reclen < kDirentNameOffset + 1 || off + d.reclen > n) {
        w.note(l, EIO);
        break;
      }
      off += d.reclen;
      const int64_t entry_pos = l->pos;
      l->pos = d.next_pos;
      entered = w.visit(l, d, entry_pos);
    }
  }
  return w.stack[0].failed ? (w.first_error != 0 ? w.first_error : EIO) : 0;
}

// UTF-16 units of well-formed UTF-8 text, or SIZE_MAX when it is not.
size_t utf16_units(const char* text) {
  size_t units = 0;
  while (*text != '\0') {
    uint32_t cp;
    const int len = kolm_decode_utf8_scalar(text, &cp);
    if (len == 0) return SIZE_MAX;
    units += cp >= 0x10000 ? 2 : 1;
    text += len;
  }
  return units;
}

}  // namespace

int kolm_create_private_temp_directory(char* output, size_t capacity) {
  if (output == nullptr || capacity == 0) return refuse(EINVAL);
  output[0] = '\0';
  const char* base = std::getenv("TMPDIR");
  if (base == nullptr || base[0] == '\0') base = "/tmp";
  // The workspace is later removed by a walk that refuses links, so its path
  // must hold none: the temporary directory is named by its real path.
  char real[PATH_MAX];
  if (realpath(base, real) == nullptr) return 0;
  const size_t units = utf16_units(real);
  if (units == SIZE_MAX) return refuse(EINVAL);
  if (units == 0 || units > KOLM_TEMP_DIRECTORY_MAX_UNITS) return refuse(ENAMETOOLONG);
  const int parent = kolm_posix::open_directory_path(real, 0, true);
  if (parent < 0) return 0;

  const size_t real_len = std::strlen(real);
  const char* sep = real[real_len - 1] == '/' ? "" : "/";
  char name[sizeof kWorkspacePrefix + 32];
  bool made = false;
  for (int attempt = 0; attempt < kCreateAttempts && !made; ++attempt) {
    unsigned char random[16];
    kolm_random_bytes(random, sizeof random);
    static const char kHex[] = "0123456789abcdef";
    std::memcpy(name, kWorkspacePrefix, sizeof kWorkspacePrefix - 1);
    char* hex = name + sizeof kWorkspacePrefix - 1;
    for (size_t i = 0; i < sizeof random; ++i) {
      hex[2 * i] = kHex[random[i] >> 4];
      hex[2 * i + 1] = kHex[random[i] & 15];
    }
    hex[32] = '\0';
    if (mkdirat(parent, name, 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      const int e = kolm_posix::map_errno(errno);
      close(parent);
      return refuse(e);
    }
  }
  if (!made) {
    close(parent);
    return refuse(EEXIST);
  }
  // The umask may have taken rights away; the owner needs all three, and
  // nobody else gets any.
  int e = 0;
  const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || fchmod(fd, 0700) != 0) e = kolm_posix::map_errno(errno);
  if (fd >= 0) close(fd);
  if (e == 0) {
    const int n = std::snprintf(output, capacity, "%s%s%s", real, sep, name);
    if (n < 0 || static_cast<size_t>(n) >= capacity || static_cast<size_t>(n) > KOLM_PATH_MAX) {
      e = ENAMETOOLONG;
    }
  }
  if (e != 0) {
    unlinkat(parent, name, AT_REMOVEDIR);
    close(parent);
    output[0] = '\0';
    errno = e;
    return 0;
  }
  close(parent);
  return 1;
}

int kolm_join_temp_path(char* output, size_t capacity, const char* directory, const char* leaf) {
  if (output == nullptr || capacity == 0) return 0;
  if (directory == nullptr || leaf == nullptr) {
    output[0] = '\0';
    return 0;
  }
  const int n = std::snprintf(output, capacity, "%s%c%s", directory, KOLM_DISK_SEPARATOR, leaf);
  if (n < 0 || static_cast<size_t>(n) >= capacity) {
    output[0] = '\0';
    return 0;
  }
  return 1;
}

double kolm_monotonic_seconds(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) {
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
  }
  return static_cast<double>(std::time(nullptr));
}

int kolm_remove_temp_tree(const char* directory) {
  removal_target_t t;
  const int found = open_removal_target(directory, &t);
  if (found <= 0) return found;
  const int parent = t.parent;
  const char* leaf = t.leaf;
  const int fd = openat(parent, leaf, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    close(parent);
    return e == ENOENT ? 0 : fail(kolm_posix::map_errno(e));
  }
  int err = make_removable(fd) ? remove_contents(fd) : kolm_posix::map_errno(errno);
  struct stat held;
  const bool identified = fstat(fd, &held) == 0;
  close(fd);
  // The name is removed only while it still names the directory just
  // emptied; whatever another process put in its place is left alone.
  struct stat named;
  if (!identified) {
    if (err == 0) err = EIO;
  } else if (fstatat(parent, leaf, &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT && err == 0) err = kolm_posix::map_errno(errno);
  } else if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
    if (err == 0) err = EACCES;
  } else if (unlinkat(parent, leaf, AT_REMOVEDIR) != 0 && errno != ENOENT && err == 0) {
    err = kolm_posix::map_errno(errno);
  }
  close(parent);
  return err == 0 ? 0 : fail(err);
}

int kolm_remove_temp_file(const char* path) {
  removal_target_t t;
  const int found = open_removal_target(path, &t);
  if (found <= 0) return found;
  const int parent = t.parent;
  const char* leaf = t.leaf;
  int err = 0;
  if (unlinkat(parent, leaf, 0) != 0 && errno != ENOENT) {
    err = errno == EISDIR ? EISDIR : kolm_posix::map_errno(errno);
  }
  close(parent);
  return err == 0 ? 0 : fail(err);
}
