/*
 * Turns a block into a stream record and back: a header holding the sizes as varints, then the
 * payload bytes. Writing encodes the whole header in memory before output. Reading goes through
 * the header first, since its compressed size says how many payload bytes follow. The payload
 * lands either in a fresh allocation or in a buffer the caller reuses between records.
 */
#include "kolm/record.h"

#include <cstdlib>
#include <cstring>

#include "kolm/bytes.h"

// Seven bits per byte, lowest group first, high bit set on all but the last: 300 becomes AC 02. A
// 64-bit value can need 10 bytes, so b must have that room.
int kolm_encode_varint(uint8_t* b, uint64_t v) {
  int n = 0;
  while (v >= 0x80) {
    b[n++] = static_cast<uint8_t>(v | 0x80);
    v >>= 7;
  }
  b[n++] = static_cast<uint8_t>(v);
  return n;
}

int kolm_decode_varint(const uint8_t* b, size_t blen, uint64_t* v) {
  if (b == nullptr || v == nullptr) return -1;
  uint64_t r = 0;
  for (size_t i = 0; i < 10; i++) {
    if (i >= blen) return -1;
    const uint8_t c = b[i];
    // Nine bytes carry 63 bits, so the tenth may add only bit 63; a larger value would overflow or
    // continue.
    if (i == 9 && c > 1) return -1;
    r |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
    if ((c & 0x80) == 0) {
      // A zero last byte adds nothing (80 00 is an overlong 0), so refusing it leaves one valid
      // encoding per value.
      if (i > 0 && c == 0) return -1;
      *v = r;
      return static_cast<int>(i + 1);
    }
  }
  return -1;
}

int kolm_write_varint(FILE* f, uint64_t v) {
  uint8_t b[10];
  int n = kolm_encode_varint(b, v);
  return std::fwrite(b, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n) ? n : -1;
}

int kolm_read_varint(FILE* f, uint64_t* v) {
  uint8_t b[10];
  for (int i = 0; i < 10; i++) {
    int c = std::fgetc(f);
    if (c == EOF) return -1;
    b[i] = static_cast<uint8_t>(c);
    if ((c & 0x80) == 0) return kolm_decode_varint(b, static_cast<size_t>(i + 1), v);
  }
  return -1;
}

size_t kolm_encode_record_header(const kolm_block_t* b, uint8_t out[KOLM_RECORD_HEADER_MAX]) {
  out[0] = KOLM_RECORD_MARKER[0];
  out[1] = KOLM_RECORD_MARKER[1];
  out[2] = b->block_type;
  kolm_le16_put(out + 3, b->codec_id);
  kolm_le16_put(out + 5, b->block_flags);
  size_t n = 7;
  n += static_cast<size_t>(kolm_encode_varint(out + n, b->uncompressed_size));
  n += static_cast<size_t>(kolm_encode_varint(out + n, b->compressed_size));
  kolm_le64_put(out + n, b->checksum);
  return n + 8;
}

// The header length varies with the sizes, so it is encoded to scratch: sizes 300 and 100 give
// 7+2+1+8 = 18, plus 100 payload bytes.
uint64_t kolm_record_size(const kolm_block_t* b) {
  uint8_t head[KOLM_RECORD_HEADER_MAX];
  return kolm_encode_record_header(b, head) + b->compressed_size;
}

// Unlike the record header, this layout has no marker and a fixed width for both sizes, 29 bytes
// in total.
void kolm_serialize_preface_aad_scalars(uint8_t block_type, uint16_t codec_id,
                                        uint16_t block_flags, uint64_t uncompressed_size,
                                        uint64_t compressed_size, uint64_t checksum,
                                        uint8_t out[KOLM_PREFACE_AAD_BYTES]) {
  out[0] = block_type;
  kolm_le16_put(out + 1, codec_id);
  kolm_le16_put(out + 3, block_flags);
  kolm_le64_put(out + 5, uncompressed_size);
  kolm_le64_put(out + 13, compressed_size);
  kolm_le64_put(out + 21, checksum);
}

int kolm_write_block_record(FILE* f, const kolm_block_t* b) {
  // Checked before the first write, so this error leaves no partial record in f.
  if (b->compressed_size > 0 && b->payload == nullptr) return -1;
  uint8_t head[KOLM_RECORD_HEADER_MAX];
  const size_t h = kolm_encode_record_header(b, head);
  if (std::fwrite(head, 1, h, f) != h) return -1;
  const size_t n = static_cast<size_t>(b->compressed_size);
  if (n > 0 && std::fwrite(b->payload, 1, n, f) != n) return -1;
  return 0;
}

kolm_error_t kolm_read_record_header(FILE* f, kolm_block_t* b) {
  // A payload pointer already in b is dropped, not freed. The fields are set only after every
  // check, so a failed read leaves them zero.
  std::memset(b, 0, sizeof *b);
  uint8_t head[7];
  if (std::fread(head, 1, 2, f) != 2) return KOLM_ERR_IO;
  if (head[0] != KOLM_RECORD_MARKER[0] || head[1] != KOLM_RECORD_MARKER[1]) {
    return KOLM_ERR_CORRUPT;
  }
  if (std::fread(head + 2, 1, 5, f) != 5) return KOLM_ERR_IO;
  uint64_t usize = 0, csize = 0;
  if (kolm_read_varint(f, &usize) < 0 || kolm_read_varint(f, &csize) < 0) return KOLM_ERR_IO;
  uint8_t sum[8];
  if (std::fread(sum, 1, 8, f) != 8) return KOLM_ERR_IO;
  // Bounds the sizes before a caller allocates from them.
  if (csize > KOLM_MAX_RECORD_PAYLOAD || usize > KOLM_MAX_BLOCK_SIZE) return KOLM_ERR_OVERFLOW;
  b->block_type = head[2];
  b->codec_id = kolm_le16_get(head + 3);
  b->block_flags = kolm_le16_get(head + 5);
  b->uncompressed_size = usize;
  b->compressed_size = csize;
  b->checksum = kolm_le64_get(sum);
  return KOLM_OK;
}

kolm_error_t read_block(FILE* f, kolm_block_t* b) {
  if (f == nullptr || b == nullptr) return KOLM_ERR_INVALID;
  kolm_error_t err = kolm_read_record_header(f, b);
  if (err != KOLM_OK || b->compressed_size == 0) return err;
  uint8_t* p = nullptr;
  size_t cap = 0;
  err = kolm_read_payload_into(f, b, &p, &cap);
  // The payload is attached only after a full read, so b never points at this freed memory. On
  // success the caller owns it.
  if (err != KOLM_OK) std::free(p);
  return err;
}

bool kolm_buffer_fit(uint8_t** buf, size_t* cap, size_t need) {
  if (*cap >= need) return true;
  // Old contents are not kept, so freeing first avoids holding two buffers.
  std::free(*buf);
  *cap = 0;
  *buf = static_cast<uint8_t*>(std::malloc(need > 0 ? need : 1));
  if (*buf == nullptr) return false;
  *cap = need;
  return true;
}

// The payload borrows *buf: a later read into the same buffer overwrites or frees it.
kolm_error_t kolm_read_payload_into(FILE* f, kolm_block_t* b, uint8_t** buf, size_t* cap) {
  b->payload = nullptr;
  if (b->compressed_size == 0) return KOLM_OK;
  const size_t csize = static_cast<size_t>(b->compressed_size);
  if (!kolm_buffer_fit(buf, cap, csize)) return KOLM_ERR_NOMEM;
  if (std::fread(*buf, 1, csize, f) != csize) return KOLM_ERR_IO;
  b->payload = *buf;
  return KOLM_OK;
}

kolm_error_t read_block_into(FILE* f, kolm_block_t* b, uint8_t** buf, size_t* cap) {
  if (f == nullptr || b == nullptr || buf == nullptr || cap == nullptr) return KOLM_ERR_INVALID;
  b->payload = nullptr;
  const kolm_error_t err = kolm_read_record_header(f, b);
  return err != KOLM_OK ? err : kolm_read_payload_into(f, b, buf, cap);
}
