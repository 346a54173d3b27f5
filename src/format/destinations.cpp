// The collision check of a set of archive paths: no two entries may land on
// the same file, or on a file and a directory of the same name, whether the
// archive is extracted on a case-sensitive system or a case-insensitive one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "kolm/filelist.h"
#include "kolm/pathsafe.h"
#include "kolm/platform.h"
#include "kolm/terminal.h"
#include "kolm/utf8.h"

namespace {

// The keys of one check: `n` pointers into one block of `units` characters,
// freed on scope exit whatever path the check leaves by. Two allocations for
// the whole set, not one per path: a large tree's keys then go back to the
// system when the check ends instead of staying behind as scattered free
// blocks for the rest of the run.
template <class C>
struct key_set_t {
  C** keys = nullptr;
  C* text = nullptr;
  key_set_t(int n, size_t units) {
    keys = static_cast<C**>(std::calloc(static_cast<size_t>(n), sizeof(C*)));
    text = static_cast<C*>(std::malloc(units * sizeof(C)));
  }
  bool ok() const { return keys != nullptr && text != nullptr; }
  ~key_set_t() {
    std::free(keys);
    std::free(text);
  }
};

unsigned byte_unit(char c) { return static_cast<unsigned char>(c); }
unsigned wide_unit(char16_t c) { return c; }

// Compares `s` with the string `parent` + "/" in the order given by `unit`,
// answering 0 for every `s` that begins with that string, so the keys that
// lie below `parent` form the run that starts at the lower bound of 0.
template <class C>
int compare_to_child_prefix(const C* s, const C* parent, unsigned (*unit)(C)) {
  size_t i = 0;
  for (; parent[i] != 0; ++i) {
    const unsigned a = unit(s[i]), b = unit(parent[i]);
    if (a != b) return a < b ? -1 : 1;
  }
  const unsigned a = unit(s[i]);
  if (a != '/') return a < '/' ? -1 : 1;
  return 0;
}

// The key of a sorted element: a bare key, or a record whose key is its
// first member.
template <class E>
auto key_of(const E& e) {
  if constexpr (std::is_pointer_v<E>) {
    return e;
  } else {
    return e.key;
  }
}

// The first element of the sorted `keys` whose key lies below that of
// keys[i] (begins with it + "/"), or -1.
template <class E, class C>
int find_child(const E* keys, int count, int i, unsigned (*unit)(C)) {
  int lo = i + 1, hi = count;  // children sort after their parent
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (compare_to_child_prefix(key_of(keys[mid]), key_of(keys[i]), unit) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < count && compare_to_child_prefix(key_of(keys[lo]), key_of(keys[i]), unit) == 0
             ? lo
             : -1;
}

// Strict UTF-8 to UTF-16 into `out`, which holds strlen(s) + 1 units (at most
// one unit per byte: 1-3 byte scalars give one unit, 4-byte ones two), each
// unit mapped to its simple upper case. Folding once per key lets the sort
// and the prefix search compare plain units: only the terminator maps to 0
// and only '/' to '/', so the folded keys order, match and nest exactly as
// the case-insensitive comparison of the unfolded keys does. The number of
// units written with the terminator, or 0 for malformed input.
size_t to_folded_utf16(const char* s, char16_t* out) {
  size_t n = 0;
  while (*s != '\0') {
    uint32_t cp;
    const int k = kolm_decode_utf8_scalar(s, &cp);
    if (k == 0) return 0;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Surrogates have no case: they map to themselves.
      out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = kolm_simple_upper_unit(static_cast<char16_t>(cp));
    }
    s += k;
  }
  out[n] = 0;
  return n + 1;
}

kolm_error_t unsafe_path() {
  std::fputs("Error: unsafe archive path.\n", stderr);
  return KOLM_ERR_INVALID;
}


// A directory entry ("name/") is safe when its name is.
bool entry_path_safe(const char* path) {
  const size_t n = std::strlen(path);
  if (n < 2 || path[n - 1] != '/' || path[n - 2] == '/' || path[n - 2] == '\\') {
    return kolm_path_is_safe(path) != 0;
  }
  char* name = static_cast<char*>(std::malloc(n));
  if (name == nullptr) return false;
  std::memcpy(name, path, n - 1);
  name[n - 1] = '\0';
  const bool safe = kolm_path_is_safe(name) != 0;
  std::free(name);
  return safe;
}

// A folded wide key and the path it was made from.
struct wide_key_t {
  const char16_t* key;
  const char* path;
};

// Unit order of two folded keys: -1, 0 or 1.
int compare_folded(const char16_t* x, const char16_t* y) {
  for (; *x == *y; ++x, ++y) {
    if (*x == 0) return 0;
  }
  return *x < *y ? -1 : 1;
}

// Case-insensitive order, and byte order of the paths among equal keys, so
// that which path of a pair a warning names does not depend on the sort.
int compare_wide_keys(const void* a, const void* b) {
  const wide_key_t* x = static_cast<const wide_key_t*>(a);
  const wide_key_t* y = static_cast<const wide_key_t*>(b);
  const int r = compare_folded(x->key, y->key);
  if (r != 0) return r;
  return kolm_compare_path_keys(&x->path, &y->path);
}

}  // namespace

kolm_error_t kolm_validate_archive_destinations(const char* const* archive_paths, int count,
                                                int require_safe_paths) {
  if (count < 0 || (count != 0 && archive_paths == nullptr)) return KOLM_ERR_INVALID;
  kolm_name_warnings_t windows{"cannot be extracted on Windows", 0, 0};
  for (int i = 0; i < count; ++i) {
    if (archive_paths[i] == nullptr) return KOLM_ERR_INVALID;
    if (require_safe_paths && !entry_path_safe(archive_paths[i])) {
      kolm_name_warnings_finish(&windows);
      return unsafe_path();
    }
    if (!kolm_names_follow_windows_rules() && require_safe_paths) {
      const char* why = kolm_path_windows_only_reason(archive_paths[i]);
      if (why != nullptr) kolm_name_warning(&windows, archive_paths[i], why);
    }
  }
  if (count <= 1) {
    kolm_name_warnings_finish(&windows);
    return KOLM_OK;
  }

  size_t units = 0;
  for (int i = 0; i < count; ++i) units += std::strlen(archive_paths[i]) + 1;
  key_set_t<char> keys(count, units);
  if (!keys.ok()) return KOLM_ERR_NOMEM;
  char* next = keys.text;
  for (int i = 0; i < count; ++i) {
    keys.keys[i] = next;
    next += kolm_normalize_archive_path_to(archive_paths[i], kolm_names_follow_windows_rules(), next) + 1;
  }

  // Exact step: the same name twice, or a file that would have to be a
  // directory as well. Where names are compared without case, ASCII case is
  // folded first.
  std::qsort(keys.keys, static_cast<size_t>(count), sizeof(char*), kolm_compare_path_keys);
  for (int i = 0; i < count; ++i) {
    const char* clash = nullptr;
    if (i + 1 < count && std::strcmp(keys.keys[i], keys.keys[i + 1]) == 0) {
      clash = keys.keys[i];
    } else {
      const int child = find_child(keys.keys, count, i, byte_unit);
      if (child >= 0) clash = keys.keys[child];
    }
    if (clash != nullptr) {
      kolm_name_warnings_finish(&windows);
      std::fputs("Error: archive paths collide after portable normalization: ", stderr);
      kolm_print_terminal_safe_text(stderr, clash);
      std::fputc('\n', stderr);
      return KOLM_ERR_INVALID;
    }
  }

  // Case-insensitive step: the same checks as a case-insensitive file
  // system compares names, which catches case pairs beyond ASCII. Where the
  // system compares names by their bytes, such a pair extracts as two files
  // and is only a warning.
  // Normalised keys are never longer than the paths, so `units` holds them.
  key_set_t<char16_t> wide(count, units);
  wide_key_t* order = static_cast<wide_key_t*>(std::malloc(static_cast<size_t>(count) *
                                                           sizeof(wide_key_t)));
  if (!wide.ok() || order == nullptr) {
    std::free(order);
    return KOLM_ERR_NOMEM;
  }
  char16_t* wnext = wide.text;
  for (int i = 0; i < count; ++i) {
    const size_t used = to_folded_utf16(keys.keys[i], wnext);
    if (used == 0) {
      std::free(order);
      kolm_name_warnings_finish(&windows);
      std::fputs("Error: archive path is not valid UTF-8.\n", stderr);
      return KOLM_ERR_INVALID;
    }
    order[i] = {wnext, keys.keys[i]};
    wnext += used;
  }
  std::qsort(order, static_cast<size_t>(count), sizeof *order, compare_wide_keys);
  for (int i = 0; i < count; ++i) {
    const bool equal = i + 1 < count && compare_folded(order[i].key, order[i + 1].key) == 0;
    const int child = equal ? -1 : find_child(order, count, i, wide_unit);
    if (!equal && child < 0) continue;
    if (kolm_names_follow_windows_rules()) {
      std::free(order);
      std::fputs("Error: archive paths collide in the Windows namespace.\n", stderr);
      return KOLM_ERR_INVALID;
    }
    const char* name = equal ? order[i + 1].path : order[child].path;
    kolm_name_warning(&windows, name,
                      equal ? "differs from another path only in case"
                            : "lies below a file whose name differs only in case");
  }
  std::free(order);
  kolm_name_warnings_finish(&windows);
  return KOLM_OK;
}
