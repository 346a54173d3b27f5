// Result codes and codec identifiers shared by every layer of the archive
// program (blocks, format, engine, dedup, disk, front end).
#pragma once

#include <cstdint>

enum kolm_error_t : int {
  KOLM_OK = 0,
  KOLM_ERR_IO = -1,
  KOLM_ERR_CORRUPT = -2,
  KOLM_ERR_BAD_MAGIC = -3,
  KOLM_ERR_BAD_VERSION = -4,
  KOLM_ERR_BAD_CHECKSUM = -5,
  KOLM_ERR_NOMEM = -6,
  KOLM_ERR_OVERFLOW = -7,
  KOLM_ERR_INVALID = -8,
  KOLM_ERR_NOT_FOUND = -9,
  KOLM_ERR_UNSUPPORTED = -10,
  KOLM_ERR_AUTH_FAIL = -11,
};

// Codec ids of data blocks; KOLM_CODEC_AUTO is resolved before use and never
// stored in a record.
constexpr uint16_t KOLM_CODEC_STORE = 0;
constexpr uint16_t KOLM_CODEC_LZ = 8;
constexpr uint16_t KOLM_CODEC_LZH = 9;
constexpr uint16_t KOLM_CODEC_LZHP = 10;
constexpr uint16_t KOLM_CODEC_LUMARQ = 16;
constexpr uint16_t KOLM_CODEC_AUTO = 0xFFFF;

// Fixed message of a result code; "Unknown error" for any other value.
const char* kolm_strerror(kolm_error_t e);
// Display name of a codec id (from the codec table); "Unknown" for an
// unassigned id.
const char* kolm_codec_name(uint16_t id);
