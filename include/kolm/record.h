// Block records and the integers they are made of: strict unsigned LEB128
// varints, little-endian scalars on streams, and the record framing shared by
// every writer and reader path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "kolm/types.h"

// Record types.
constexpr uint8_t KOLM_BLOCK_DATA = 0;
constexpr uint8_t KOLM_BLOCK_INDEX = 2;
constexpr uint8_t KOLM_BLOCK_ENC_HEADER = 3;
constexpr uint8_t KOLM_BLOCK_DEDUP_REF = 4;
constexpr uint8_t KOLM_BLOCK_COMMENT = 5;

constexpr uint16_t KOLM_BLOCK_FLAG_SEALED = 0x0001;

// Limits a reader enforces before it allocates anything for a record.
constexpr uint64_t KOLM_MAX_RECORD_PAYLOAD = 0x10001000ULL;
constexpr uint64_t KOLM_MAX_BLOCK_SIZE = 0x10000000ULL;  // 256 MiB of plaintext

// Fixed sequence numbers of the records that are not file data.
constexpr uint64_t KOLM_SEQ_INDEX = 0xFFFFFFFFFFFFFFFFULL;
constexpr uint64_t KOLM_SEQ_COMMENT = 0xFFFFFFFFFFFFFFFEULL;

struct kolm_block_t {
  uint8_t block_type;
  uint16_t codec_id;
  uint16_t block_flags;
  uint64_t uncompressed_size;
  uint64_t compressed_size;
  uint64_t checksum;  // XXH64, seed 0, of the plaintext
  uint8_t* payload;   // owned by the record's user; not part of the record bytes
};

// Varints. encode writes 1-10 bytes and returns their count. decode returns
// the bytes used or -1 for null arguments, input ending inside the varint, a
// tenth byte above 1, or a non-minimal final 0x00 after continuation bytes.
int kolm_encode_varint(uint8_t* b, uint64_t v);
int kolm_decode_varint(const uint8_t* b, size_t blen, uint64_t* v);
// Stream forms: bytes written / read, or -1 (end of file included).
int kolm_write_varint(FILE* f, uint64_t v);
int kolm_read_varint(FILE* f, uint64_t* v);

// One little-endian integer to a stream: 0 or -1.
int kolm_w8(FILE* f, uint8_t v);
int kolm_w16le(FILE* f, uint16_t v);
int kolm_w64le(FILE* f, uint64_t v);

// Writes one record: marker, type, codec, flags, both sizes, checksum and
// b->compressed_size payload bytes. 0 when everything was written, -1 when any
// write came up short.
int kolm_write_block_record(FILE* f, const kolm_block_t* b);

// Reads one record at the current position into *b with a newly allocated
// payload (null when the payload is empty). KOLM_ERR_INVALID for null
// arguments, KOLM_ERR_IO for a short read or a bad varint, KOLM_ERR_CORRUPT
// for a wrong marker, KOLM_ERR_OVERFLOW for sizes above the limits (before
// any allocation), KOLM_ERR_NOMEM. On failure nothing stays allocated.
kolm_error_t read_block(FILE* f, kolm_block_t* b);
