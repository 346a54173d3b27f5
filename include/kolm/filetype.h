// File-type hint from the first bytes of a file: well-known signatures of
// compressed or media formats, a few binary formats, and plain text.
#pragma once

#include <cstddef>
#include <cstdint>

struct kolm_magic_entry_t {
  const uint8_t* magic;
  size_t magic_len;
  int level_hint;
};

// -1: already compressed or media data; 5: moderately compressible binary;
// 9: text (at least 91 % of the first 512 bytes are TAB, LF, CR or printable
// ASCII); 0: unknown, including headers shorter than 6 bytes.
int kolm_detect_filetype(const uint8_t* header, size_t header_len);
