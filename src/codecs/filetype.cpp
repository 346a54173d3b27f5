// File-type hints from well-known signatures and a printable-text test.
#include "kolm/filetype.h"

#include <cstring>

namespace {

const uint8_t JPEG[] = {0xFF, 0xD8, 0xFF};
const uint8_t PNG[] = {0x89, 0x50, 0x4E, 0x47};
const uint8_t GIF[] = {'G', 'I', 'F', '8'};
const uint8_t ZIP[] = {0x50, 0x4B, 0x03, 0x04};
const uint8_t GZIP[] = {0x1F, 0x8B};
const uint8_t ZSTD[] = {0x28, 0xB5, 0x2F, 0xFD};
const uint8_t XZ[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
const uint8_t SEVENZ[] = {0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C};
const uint8_t BZIP2[] = {'B', 'Z', 'h'};
const uint8_t LZ4[] = {0x04, 0x22, 0x4D, 0x18};
const uint8_t FLAC[] = {'f', 'L', 'a', 'C'};
const uint8_t OGG[] = {'O', 'g', 'g', 'S'};
const uint8_t PDF[] = {'%', 'P', 'D', 'F'};
const uint8_t ELF[] = {0x7F, 0x45, 0x4C, 0x46};

#define KOLM_MAGIC(bytes, hint) \
  { bytes, sizeof(bytes), hint }
const kolm_magic_entry_t MAGIC_TABLE[] = {
    KOLM_MAGIC(JPEG, -1),  KOLM_MAGIC(PNG, -1),  KOLM_MAGIC(GIF, -1),  KOLM_MAGIC(ZIP, -1),
    KOLM_MAGIC(GZIP, -1),  KOLM_MAGIC(ZSTD, -1), KOLM_MAGIC(XZ, -1),   KOLM_MAGIC(SEVENZ, -1),
    KOLM_MAGIC(BZIP2, -1), KOLM_MAGIC(LZ4, -1),  KOLM_MAGIC(FLAC, -1), KOLM_MAGIC(OGG, -1),
    KOLM_MAGIC(PDF, 5),    KOLM_MAGIC(ELF, 5),
};
#undef KOLM_MAGIC

}  // namespace

int kolm_detect_filetype(const uint8_t* header, size_t header_len) {
  if (header == nullptr || header_len < 6) return 0;
  for (const kolm_magic_entry_t& m : MAGIC_TABLE) {
    if (m.magic_len > header_len) continue;
    if (std::memcmp(header, m.magic, m.magic_len) == 0) return m.level_hint;
  }
  const size_t n = header_len < 512 ? header_len : 512;
  size_t text = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t c = header[i];
    if (c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7E)) text++;
  }
  return text * 100 / n >= 91 ? 9 : 0;
}
