// Held directory handles: a chain of directories opened from the root, each
// relative to its parent without following a link, kept open so that the next
// walk starts at the deepest directory it shares with the last one.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "fs_internal.h"
#include "kolm/platform.h"

namespace {

// Directories held below the root. Deeper directories are walked anew on
// every call, so a pathologically deep tree costs time, never descriptors.
constexpr int kHeldMax = 64;
// Components of a root path and a relative path together.
constexpr size_t kComponentsMax = (kolm_posix::kAbsoluteMax + KOLM_PATH_MAX + 1) / 2 + 1;

}  // namespace

struct kolm_dir_cache_t {
  // fd[0] is "/", fd[i] the directory reached by the first i components of
  // the last walk; levels 0..held are open (held -1: nothing is).
  int fd[kHeldMax + 1];
  bool readable[kHeldMax + 1];
  // The name of level i (i >= 1) starts at names + name_at[i].
  size_t name_at[kHeldMax + 2];
  char names[kolm_posix::kAbsoluteMax + KOLM_PATH_MAX + 1];
  int held;
  int limit;  // levels that may be held; lowered when descriptors run out
  int spill;  // the result of a walk deeper than the held levels, or -1
  bool have_cwd;
  char cwd[kolm_posix::kAbsoluteMax];
  // Scratch of one walk.
  kolm_posix::absolute_path_t root;
  char rel[KOLM_PATH_MAX + 1];
  const char* comp[kComponentsMax];
};

namespace {

const char* level_name(const kolm_dir_cache_t* c, int level) { return c->names + c->name_at[level]; }

void close_spill(kolm_dir_cache_t* c) {
  if (c->spill >= 0) close(c->spill);
  c->spill = -1;
}

// Closes the levels deeper than `level` (-1 closes the root too).
void truncate_to(kolm_dir_cache_t* c, int level) {
  for (; c->held > level; --c->held) close(c->fd[c->held]);
}

// Appends level held + 1. False when the name does not fit (the caller then
// keeps the descriptor as a transient one).
bool push(kolm_dir_cache_t* c, int fd, bool readable, const char* name) {
  const int level = c->held + 1;
  const size_t start = c->name_at[level];
  const size_t len = std::strlen(name);
  if (start + len + 1 > sizeof c->names) return false;
  std::memcpy(c->names + start, name, len + 1);
  c->name_at[level + 1] = start + len + 1;
  c->fd[level] = fd;
  c->readable[level] = readable;
  c->held = level;
  return true;
}

// One walk to level n over c->comp. Levels from `readable_from` on must be
// open for reading. The result is held (or in c->spill). -1 with errno.
int walk_levels(kolm_dir_cache_t* c, int n, int create, int readable_from, bool* reused) {
  *reused = false;
  if (c->held < 0) {
    const int root = kolm_posix::open_root_dir();
    if (root < 0) return -1;
    c->fd[0] = root;
    c->readable[0] = true;
    c->name_at[1] = 0;
    c->held = 0;
  }
  const int shared_max = c->held < n ? c->held : n;
  int k = 0;
  while (k < shared_max && std::strcmp(level_name(c, k + 1), c->comp[k]) == 0) ++k;
  // A level held for search only that must now be readable is opened again,
  // and with it everything below.
  for (int i = readable_from > 1 ? readable_from : 1; i <= k; ++i) {
    if (!c->readable[i]) {
      k = i - 1;
      break;
    }
  }
  truncate_to(c, k);
  *reused = k > 0;
  int cur = c->fd[k];
  bool cur_held = true;
  for (int i = k + 1; i <= n; ++i) {
    const bool readable = i >= readable_from;
    const int next = kolm_posix::open_dir_at(cur, c->comp[i - 1], create, !readable);
    if (next < 0) {
      const int saved = errno;
      if (!cur_held) close(cur);
      errno = saved;
      return -1;
    }
    if (cur_held && i <= c->limit && push(c, next, readable, c->comp[i - 1])) {
      cur = next;
      continue;
    }
    if (!cur_held) close(cur);
    cur = next;
    cur_held = false;
  }
  if (!cur_held) c->spill = cur;
  return cur;
}

// Splits root_path and rel_path into c->comp. *n is the number of
// components to walk, *bad whether a "." or ".." of rel_path stops the walk
// there. False with errno.
bool split(kolm_dir_cache_t* c, const char* root_path, const char* rel_path, int* n,
           int* root_depth, bool* bad) {
  const bool relative = root_path == nullptr || root_path[0] != '/';
  if (relative && !c->have_cwd) {
    if (getcwd(c->cwd, sizeof c->cwd) == nullptr) {
      errno = EINVAL;
      return false;
    }
    c->have_cwd = true;
  }
  if (!kolm_posix::make_absolute(root_path, c->cwd, &c->root)) return false;
  size_t count = 0;
  for (size_t i = 0; i < c->root.depth; ++i) c->comp[count++] = c->root.comp[i];
  *root_depth = static_cast<int>(count);
  *bad = false;
  if (rel_path != nullptr) {
    const size_t len = std::strlen(rel_path);
    if (len > KOLM_PATH_MAX) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::memcpy(c->rel, rel_path, len + 1);
    char* p = c->rel;
    while (*p != '\0' && !*bad) {
      char* start = p;
      while (*p != '\0' && *p != '/') ++p;
      if (*p == '/') *p++ = '\0';
      if (*start == '\0') continue;
      if (!kolm_posix::is_single_component(start)) {
        *bad = true;
        break;
      }
      c->comp[count++] = start;
    }
  }
  *n = static_cast<int>(count);
  return true;
}

}  // namespace

kolm_dir_cache_t* kolm_dir_cache_create(void) {
  kolm_dir_cache_t* c = new (std::nothrow) kolm_dir_cache_t;
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  c->held = -1;
  c->limit = kHeldMax;
  c->spill = -1;
  c->have_cwd = false;
  c->name_at[0] = 0;
  c->name_at[1] = 0;
  return c;
}

void kolm_dir_cache_destroy(kolm_dir_cache_t* cache) {
  if (cache == nullptr) return;
  close_spill(cache);
  truncate_to(cache, -1);
  delete cache;
}

int kolm_dir_cache_shrink(kolm_dir_cache_t* cache) {
  // The last result (held or spilled) would only be opened again; what can
  // be given back for good are the levels held below the root.
  if (cache == nullptr || cache->held <= 0) return 0;
  close_spill(cache);
  cache->limit = cache->held / 2;
  truncate_to(cache, 0);
  return 1;
}

void kolm_dir_cache_forget(kolm_dir_cache_t* cache) {
  if (cache == nullptr) return;
  close_spill(cache);
  truncate_to(cache, 0);
  cache->have_cwd = false;
}

kolm_handle_t kolm_dir_cache_open(kolm_dir_cache_t* cache, const char* root_path,
                                  const char* rel_path, int create, int readable, int* reused) {
  if (reused != nullptr) *reused = 0;
  if (cache == nullptr) {
    errno = EINVAL;
    return KOLM_INVALID_HANDLE;
  }
  close_spill(cache);
  bool retried = false;
  for (;;) {
    int n = 0, root_depth = 0;
    bool bad = false;
    if (!split(cache, root_path, rel_path, &n, &root_depth, &bad)) return KOLM_INVALID_HANDLE;
    const int readable_from = readable ? root_depth : INT_MAX;
    bool walked_from_held = false;
    int fd;
    for (;;) {
      fd = walk_levels(cache, n, create, readable_from, &walked_from_held);
      if (fd >= 0 || (errno != EMFILE && errno != ENFILE) || cache->held <= 0) break;
      // Give back descriptors: hold half as many levels from now on.
      const int saved = errno;
      kolm_dir_cache_shrink(cache);
      errno = saved;
    }
    if (fd < 0 && errno == ENOENT && walked_from_held && !retried) {
      // A held directory may have been removed since it was opened.
      retried = true;
      kolm_dir_cache_forget(cache);
      continue;
    }
    if (fd < 0) return KOLM_INVALID_HANDLE;
    if (bad) {
      errno = EINVAL;
      return KOLM_INVALID_HANDLE;
    }
    if (reused != nullptr) *reused = walked_from_held ? 1 : 0;
    return fd;
  }
}
