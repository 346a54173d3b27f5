// The collision check of a set of archive paths: no two entries may land on
// the same file, or on a file and a directory of the same name, whether the
// archive is extracted on a case-sensitive system or a case-insensitive one.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm/filelist.h"
#include "kolm/pathsafe.h"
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
unsigned upper_unit(char16_t c) { return kolm_simple_upper_unit(c); }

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

// The first key in the sorted keys that lies below keys[i] (begins with
// keys[i] + "/"), or -1.
template <class C>
int find_child(C* const* keys, int count, int i, unsigned (*unit)(C)) {
  int lo = i + 1, hi = count;  // children sort after their parent
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (compare_to_child_prefix(keys[mid], keys[i], unit) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo < count && compare_to_child_prefix(keys[lo], keys[i], unit) == 0 ? lo : -1;
}

// Strict UTF-8 to UTF-16 into `out`, which holds strlen(s) + 1 units (at most
// one unit per byte: 1-3 byte scalars give one unit, 4-byte ones two). The
// number of units written with the terminator, or 0 for malformed input.
size_t to_utf16(const char* s, char16_t* out) {
  size_t n = 0;
  while (*s != '\0') {
    uint32_t cp;
    const int k = kolm_decode_utf8_scalar(s, &cp);
    if (k == 0) return 0;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out[n++] = static_cast<char16_t>(0xD800 + (cp >> 10));
      out[n++] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      out[n++] = static_cast<char16_t>(cp);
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

}  // namespace

kolm_error_t kolm_validate_archive_destinations(const char* const* archive_paths, int count,
                                                int require_safe_paths) {
  if (count < 0 || (count != 0 && archive_paths == nullptr)) return KOLM_ERR_INVALID;
  if (count <= 1) {
    if (count == 1 && require_safe_paths && !kolm_path_is_safe(archive_paths[0])) {
      return unsafe_path();
    }
    return KOLM_OK;
  }

  size_t units = 0;
  for (int i = 0; i < count; ++i) {
    if (require_safe_paths && !kolm_path_is_safe(archive_paths[i])) return unsafe_path();
    if (archive_paths[i] == nullptr) return KOLM_ERR_INVALID;
    units += std::strlen(archive_paths[i]) + 1;
  }
  key_set_t<char> keys(count, units);
  if (!keys.ok()) return KOLM_ERR_NOMEM;
  char* next = keys.text;
  for (int i = 0; i < count; ++i) {
    keys.keys[i] = next;
    next += kolm_normalize_archive_path_to(archive_paths[i], 1, next) + 1;
  }

  // Portable step: equal after ASCII folding, or a file that would have to
  // be a directory as well.
  std::qsort(keys.keys, static_cast<size_t>(count), sizeof(char*), kolm_compare_path_keys);
  for (int i = 0; i < count; ++i) {
    const char* clash = nullptr;
    if (i + 1 < count && std::strcmp(keys.keys[i], keys.keys[i + 1]) == 0) {
      clash = keys.keys[i];
    } else {
      const int child = find_child<char>(keys.keys, count, i, byte_unit);
      if (child >= 0) clash = keys.keys[child];
    }
    if (clash != nullptr) {
      std::fputs("Error: archive paths collide after portable normalization: ", stderr);
      kolm_print_terminal_safe_text(stderr, clash);
      std::fputc('\n', stderr);
      return KOLM_ERR_INVALID;
    }
  }

  // Case-insensitive step: the same checks as a case-insensitive file
  // system compares names, which catches case pairs beyond ASCII.
  // Normalised keys are never longer than the paths, so `units` holds them.
  key_set_t<char16_t> wide(count, units);
  if (!wide.ok()) return KOLM_ERR_NOMEM;
  char16_t* wnext = wide.text;
  for (int i = 0; i < count; ++i) {
    wide.keys[i] = wnext;
    const size_t used = to_utf16(keys.keys[i], wnext);
    if (used == 0) {
      std::fputs("Error: archive path is not valid UTF-8.\n", stderr);
      return KOLM_ERR_INVALID;
    }
    wnext += used;
  }
  std::qsort(wide.keys, static_cast<size_t>(count), sizeof(char16_t*),
             kolm_compare_windows_path_keys);
  for (int i = 0; i < count; ++i) {
    const bool equal =
        i + 1 < count && kolm_compare_windows_path_keys(&wide.keys[i], &wide.keys[i + 1]) == 0;
    if (equal || find_child<char16_t>(wide.keys, count, i, upper_unit) >= 0) {
      std::fputs("Error: archive paths collide in the Windows namespace.\n", stderr);
      return KOLM_ERR_INVALID;
    }
  }
  return KOLM_OK;
}
