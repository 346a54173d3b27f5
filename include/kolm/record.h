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

// The two bytes every record starts with.
constexpr uint8_t KOLM_RECORD_MARKER[2] = {0xBB, 0x01};
// Fixed part of a record header: marker, type, codec, flags and checksum.
constexpr size_t KOLM_RECORD_FIXED_BYTES = 15;
// Largest encoded record header: the fixed part and two 10-byte varints
// (any 64-bit size; sizes within the reader limits take at most 25 bytes).
constexpr size_t KOLM_RECORD_HEADER_MAX = KOLM_RECORD_FIXED_BYTES + 2 * 10;
// The record fields a seal binds as associated data: type (1), codec (2),
// flags (2), uncompressed size (8), stored size (8), checksum (8).
constexpr size_t KOLM_PREFACE_AAD_BYTES = 29;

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

// Encodes the header of record b (marker, type, codec, flags, both sizes as
// varints, checksum) into out and returns its size (at most
// KOLM_RECORD_HEADER_MAX). The payload is not part of it, so a record can be
// laid out in memory by any thread and written later without a copy.
size_t kolm_encode_record_header(const kolm_block_t* b, uint8_t out[KOLM_RECORD_HEADER_MAX]);

// Bytes record b takes in a file: its encoded header and its payload.
uint64_t kolm_record_size(const kolm_block_t* b);

// The 29-byte associated data of a sealed record, all integers little-endian:
// type, codec, flags, uncompressed size, stored size and checksum.
void kolm_serialize_preface_aad_scalars(uint8_t block_type, uint16_t codec_id,
                                        uint16_t block_flags, uint64_t uncompressed_size,
                                        uint64_t compressed_size, uint64_t checksum,
                                        uint8_t out[KOLM_PREFACE_AAD_BYTES]);

// Writes one record: the encoded header, then b->compressed_size payload
// bytes straight from b->payload. 0 when everything was written, -1 when any
// write came up short.
int kolm_write_block_record(FILE* f, const kolm_block_t* b);

// Reads the header of the record at the current position into *b (payload
// null), leaving the stream at the payload. KOLM_ERR_IO for a short read or a
// bad varint, KOLM_ERR_CORRUPT for a wrong marker, KOLM_ERR_OVERFLOW for
// sizes above the limits.
kolm_error_t kolm_read_record_header(FILE* f, kolm_block_t* b);

// Reads one record at the current position into *b with a newly allocated
// payload (null when the payload is empty). KOLM_ERR_INVALID for null
// arguments, KOLM_ERR_IO for a short read or a bad varint, KOLM_ERR_CORRUPT
// for a wrong marker, KOLM_ERR_OVERFLOW for sizes above the limits (before
// any allocation), KOLM_ERR_NOMEM. On failure nothing stays allocated.
kolm_error_t read_block(FILE* f, kolm_block_t* b);
// read_block with the payload read into a buffer the caller keeps across
// records: *buf (of *cap bytes, may be null with 0) is replaced by a larger
// one when the record needs more, and b->payload points into it (null for
// an empty payload). The buffer stays the caller's on every path.
kolm_error_t read_block_into(FILE* f, kolm_block_t* b, uint8_t** buf, size_t* cap);
// The payload of a record whose header kolm_read_record_header just read,
// into the kept buffer as read_block_into does. KOLM_ERR_IO for a short
// read, KOLM_ERR_NOMEM.
kolm_error_t kolm_read_payload_into(FILE* f, kolm_block_t* b, uint8_t** buf, size_t* cap);
// Makes a kept buffer *buf of *cap bytes hold at least `need`: a smaller one
// is replaced (its bytes are not kept). False when memory runs out; then
// *buf is null and *cap 0.
bool kolm_buffer_fit(uint8_t** buf, size_t* cap, size_t need);
