// Held directory handles on Windows. The cache keeps the handle of the last
// directory it opened together with its absolute path; a walk to the same
// directory reuses that handle, any other walk starts again at the drive
// root. Every directory on a walk is opened relative to its parent without
// following a reparse point, so a held handle guarantees what a walk does.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>

#include "kolm/platform.h"
#include "win_internal.h"

struct kolm_dir_cache_t {
  HANDLE held;        // the directory of the last walk, or null
  bool held_readable; // opened by a walk that asked for a readable directory
  wchar_t path[kolm_win::kAbsoluteMax];  // its absolute path, case as given
};

namespace {

void release(kolm_dir_cache_t* c) {
  if (c->held != nullptr) CloseHandle(c->held);
  c->held = nullptr;
  c->path[0] = L'\0';
}

// The absolute path of root_path joined with the "/"-separated rel_path
// into out. False with errno.
bool full_path(const char* root_path, const char* rel_path, wchar_t* out) {
  if (!kolm_win::make_absolute(root_path, out, kolm_win::kAbsoluteMax)) return false;
  if (rel_path == nullptr) return true;
  if (std::strlen(rel_path) > KOLM_PATH_MAX) {
    errno = ENAMETOOLONG;
    return false;
  }
  size_t len = std::wcslen(out);
  const char* p = rel_path;
  while (*p != '\0') {
    while (*p == '/') ++p;
    if (*p == '\0') break;
    const char* start = p;
    while (*p != '\0' && *p != '/') ++p;
    char comp[KOLM_PATH_MAX + 1];
    std::memcpy(comp, start, static_cast<size_t>(p - start));
    comp[p - start] = '\0';
    if (!kolm_win::is_single_component(comp)) {
      errno = EINVAL;
      return false;
    }
    wchar_t wide[kolm_win::kLeafMax];
    const int units = kolm_win::utf8_to_wide_into(comp, wide, kolm_win::kLeafMax);
    if (units < 1) {
      errno = EINVAL;
      return false;
    }
    const bool need_sep = len > 0 && out[len - 1] != L'\\';
    if (len + (need_sep ? 1 : 0) + static_cast<size_t>(units) + 1 > kolm_win::kAbsoluteMax) {
      errno = EINVAL;
      return false;
    }
    if (need_sep) out[len++] = L'\\';
    std::wmemcpy(out + len, wide, static_cast<size_t>(units) + 1);
    len += static_cast<size_t>(units);
  }
  return true;
}

}  // namespace

kolm_dir_cache_t* kolm_dir_cache_create(void) {
  kolm_dir_cache_t* c = new (std::nothrow) kolm_dir_cache_t;
  if (c == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  c->held = nullptr;
  c->held_readable = false;
  c->path[0] = L'\0';
  return c;
}

void kolm_dir_cache_destroy(kolm_dir_cache_t* cache) {
  if (cache == nullptr) return;
  release(cache);
  delete cache;
}

void kolm_dir_cache_forget(kolm_dir_cache_t* cache) {
  if (cache != nullptr) release(cache);
}

int kolm_dir_cache_shrink(kolm_dir_cache_t* cache) {
  // Only the last result is held, which the next walk would open again.
  (void)cache;
  return 0;
}

kolm_handle_t kolm_dir_cache_open(kolm_dir_cache_t* cache, const char* root_path,
                                  const char* rel_path, int create, int readable, int* reused) {
  if (reused != nullptr) *reused = 0;
  if (cache == nullptr) {
    errno = EINVAL;
    return KOLM_INVALID_HANDLE;
  }
  wchar_t* want = static_cast<wchar_t*>(std::malloc(kolm_win::kAbsoluteMax * sizeof(wchar_t)));
  if (want == nullptr) {
    errno = ENOMEM;
    return KOLM_INVALID_HANDLE;
  }
  if (!full_path(root_path, rel_path, want)) {
    std::free(want);
    return KOLM_INVALID_HANDLE;
  }
  // The same directory as last time: its handle still names it, even if
  // its path was changed since (as a handle from a fresh walk would not).
  if (cache->held != nullptr && std::wcscmp(want, cache->path) == 0 &&
      (cache->held_readable || !readable)) {
    std::free(want);
    if (reused != nullptr) *reused = 1;
    return kolm_win::kolm_handle(cache->held);
  }
  release(cache);
  char* utf8 = kolm_win::wide_to_utf8_alloc(want);
  if (utf8 == nullptr) {
    std::free(want);
    errno = EINVAL;
    return KOLM_INVALID_HANDLE;
  }
  HANDLE h = kolm_win::open_directory_path(utf8, create);
  std::free(utf8);
  if (h == nullptr) {
    std::free(want);
    return KOLM_INVALID_HANDLE;
  }
  cache->held = h;
  cache->held_readable = true;
  std::wcscpy(cache->path, want);
  std::free(want);
  return kolm_win::kolm_handle(h);
}
