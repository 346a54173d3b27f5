// Archive path safety predicates and the sort orders of the collision check.
#include "kolm/pathsafe.h"

#include <cstring>

#include "kolm/utf8.h"

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// What no system may be given: ".", "..", or a control byte.
bool component_is_unsafe(const char* c, size_t len) {
  if ((len == 1 && c[0] == '.') || (len == 2 && c[0] == '.' && c[1] == '.')) return true;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char b = static_cast<unsigned char>(c[i]);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Why a Windows file system would refuse or alter the component (it names a
// device, or loses its trailing dot or space), or null.
const char* component_windows_reason(const char* c, size_t len) {
  if (kolm_is_reserved_dos_name(c, len)) return "a reserved device name";
  if (c[len - 1] == '.' || c[len - 1] == ' ') return "a trailing dot or space";
  return nullptr;
}

// The safety test; with `windows` set, the names a Windows file system
// cannot hold (a colon anywhere, a device name, a trailing dot or space)
// fail it as well.
int path_is_safe(const char* path, bool windows) {
  if (path == nullptr || path[0] == '\0') return 0;
  const size_t len = std::strlen(path);
  if (len >= 4096) return 0;
  if (kolm_path_has_unsafe_text(path)) return 0;
  if (is_separator(path[0])) return 0;
  if (windows && std::strchr(path, ':') != nullptr) return 0;
  size_t start = 0;
  for (size_t i = 0; i <= len; ++i) {
    if (i < len && !is_separator(path[i])) continue;
    const size_t clen = i - start;
    if (clen == 0) {
      // Doubled separators are harmless; a trailing one would name a directory.
      if (i == len) return 0;
    } else if (component_is_unsafe(path + start, clen) ||
               (windows && component_windows_reason(path + start, clen) != nullptr)) {
      return 0;
    }
    start = i + 1;
  }
  return 1;
}

}  // namespace

int kolm_codepoint_is_display_control(uint32_t cp) {
  return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C ||
                 (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
                 (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)
             ? 1
             : 0;
}

int kolm_path_has_unsafe_text(const char* path) {
  if (path == nullptr) return 1;
  while (*path != '\0') {
    uint32_t cp;
    const int n = kolm_decode_utf8_scalar(path, &cp);
    if (n == 0 || kolm_codepoint_is_display_control(cp)) return 1;
    path += n;
  }
  return 0;
}

int kolm_ascii_equal_ci(const char* value, size_t value_len, const char* literal) {
  if (value == nullptr || literal == nullptr || std::strlen(literal) != value_len) return 0;
  for (size_t i = 0; i < value_len; ++i) {
    unsigned char a = static_cast<unsigned char>(value[i]);
    unsigned char b = static_cast<unsigned char>(literal[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return 0;
  }
  return 1;
}

int kolm_is_reserved_dos_name(const char* component, size_t len) {
  if (component == nullptr) return 0;
  size_t base = 0;
  while (base < len && component[base] != '.') ++base;
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* name : kDevices) {
    if (kolm_ascii_equal_ci(component, base, name)) return 1;
  }
  if (base == 4 && component[3] >= '1' && component[3] <= '9' &&
      (kolm_ascii_equal_ci(component, 3, "COM") || kolm_ascii_equal_ci(component, 3, "LPT"))) {
    return 1;
  }
  return 0;
}

int kolm_path_is_safe_on_windows(const char* path) { return path_is_safe(path, true); }

int kolm_path_is_safe(const char* path) {
#if defined(_WIN32)
  return path_is_safe(path, true);
#else
  return path_is_safe(path, false);
#endif
}

const char* kolm_path_windows_only_reason(const char* path) {
  if (path == nullptr || std::strchr(path, ':') != nullptr) return "a colon";
  size_t start = 0;
  const size_t len = std::strlen(path);
  for (size_t i = 0; i <= len; ++i) {
    if (i < len && !is_separator(path[i])) continue;
    if (i > start) {
      const char* why = component_windows_reason(path + start, i - start);
      if (why != nullptr) return why;
    }
    start = i + 1;
  }
  return nullptr;
}

int kolm_compare_path_keys(const void* a, const void* b) {
  const char* x = *static_cast<const char* const*>(a);
  const char* y = *static_cast<const char* const*>(b);
  const int r = std::strcmp(x, y);  // strcmp compares as unsigned char
  return (r > 0) - (r < 0);
}

int kolm_compare_windows_path_keys(const void* a, const void* b) {
  const char16_t* x = *static_cast<const char16_t* const*>(a);
  const char16_t* y = *static_cast<const char16_t* const*>(b);
  // Equal units need no case mapping; sorted keys share long prefixes.
  // Only the terminator maps to 0, so unequal units never end the key here.
  for (;; ++x, ++y) {
    if (*x == *y) {
      if (*x == 0) return 0;
      continue;
    }
    const char16_t ux = kolm_simple_upper_unit(*x);
    const char16_t uy = kolm_simple_upper_unit(*y);
    if (ux != uy) return ux < uy ? -1 : 1;
  }
}
