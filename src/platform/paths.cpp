// Path predicates the platform layer shares with the layers above it.
#include "kolm/platform.h"

namespace {

bool is_any_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

int kolm_has_extended_or_device_prefix(const char* path) {
  if (path == nullptr) return 0;
  // Each test stops at the terminator, so a short string is never overread.
  if (!is_any_separator(path[0]) || !is_any_separator(path[1])) return 0;
  if (path[2] != '?' && path[2] != '.') return 0;
  return is_any_separator(path[3]) ? 1 : 0;
}

void kolm_make_temp_name(char* out, size_t size, const char* prefix) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char rnd[12];
  kolm_random_bytes(rnd, sizeof rnd);
  char hex[25];
  for (size_t i = 0; i < sizeof rnd; ++i) {
    hex[2 * i] = kHex[rnd[i] >> 4];
    hex[2 * i + 1] = kHex[rnd[i] & 15];
  }
  hex[24] = '\0';
  std::snprintf(out, size, "%s%s", prefix, hex);
}

void kolm_split_disk_path(const char* path, char* parent, const char** leaf) {
  const char* sep = nullptr;
  for (const char* p = path; *p != '\0'; ++p) {
    if (kolm_is_disk_separator(*p)) sep = p;
  }
  if (sep == nullptr) {
    std::strcpy(parent, ".");
    *leaf = path;
    return;
  }
  // The parent keeps a root separator ("/x" has the parent "/") and a drive
  // root ("C:\x" has the parent "C:\").
  size_t plen = static_cast<size_t>(sep - path);
  if (plen == 0 || (plen == 2 && path[1] == ':')) ++plen;
  std::memcpy(parent, path, plen);
  parent[plen] = '\0';
  *leaf = sep + 1;
}
