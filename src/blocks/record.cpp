/*
 * Writes and reads block records on a stdio stream: two marker bytes, type, codec, flags, two
 * varint sizes, an eight-byte checksum, then the payload. kolm_write_block_record and read_block
 * must keep the same field order and little-endian widths, since the fields carry no tags. The
 * varint helpers put seven bits in a byte, lowest group first.
 */
#include "kolm/record.h"

#include <cstdlib>
#include <cstring>

#include "kolm/bytes.h"

// b needs room for 10 bytes. 300 becomes 0xAC 0x02: the low seven bits 0x2C with the continuation
// bit set, then 2.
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
    // Nine bytes carry 63 bits, so the tenth may add only bit 63.
    if (i == 9 && c > 1) return -1;
    r |= static_cast<uint64_t>(c & 0x7F) << (7 * i);
    if ((c & 0x80) == 0) {
      // A zero last byte after others is an overlong form: 0x80 0x00 is refused, so each value has
      // one encoding.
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

int kolm_w8(FILE* f, uint8_t v) { return std::fwrite(&v, 1, 1, f) == 1 ? 0 : -1; }

int kolm_w16le(FILE* f, uint16_t v) {
  uint8_t b[2];
  kolm_le16_put(b, v);
  return std::fwrite(b, 1, 2, f) == 2 ? 0 : -1;
}

int kolm_w64le(FILE* f, uint64_t v) {
  uint8_t b[8];
  kolm_le64_put(b, v);
  return std::fwrite(b, 1, 8, f) == 8 ? 0 : -1;
}

// Failures are gathered in bad while writing goes on, so after -1 the stream may hold part of a
// record.
int kolm_write_block_record(FILE* f, const kolm_block_t* b) {
  int bad = 0;
  bad |= kolm_w8(f, 0xBB);
  bad |= kolm_w8(f, 0x01);
  bad |= kolm_w8(f, b->block_type);
  bad |= kolm_w16le(f, b->codec_id);
  bad |= kolm_w16le(f, b->block_flags);
  bad |= kolm_write_varint(f, b->uncompressed_size) < 0 ? -1 : 0;
  bad |= kolm_write_varint(f, b->compressed_size) < 0 ? -1 : 0;
  bad |= kolm_w64le(f, b->checksum);
  if (b->compressed_size > 0) {
    if (b->payload == nullptr) return -1;
    size_t n = static_cast<size_t>(b->compressed_size);
    if (std::fwrite(b->payload, 1, n, f) != n) bad = -1;
  }
  return bad ? -1 : 0;
}

kolm_error_t read_block(FILE* f, kolm_block_t* b) {
  if (f == nullptr || b == nullptr) return KOLM_ERR_INVALID;
  std::memset(b, 0, sizeof *b);
  uint8_t head[7];
  if (std::fread(head, 1, 2, f) != 2) return KOLM_ERR_IO;
  if (head[0] != 0xBB || head[1] != 0x01) return KOLM_ERR_CORRUPT;
  if (std::fread(head + 2, 1, 5, f) != 5) return KOLM_ERR_IO;
  uint64_t usize = 0, csize = 0;
  if (kolm_read_varint(f, &usize) < 0 || kolm_read_varint(f, &csize) < 0) return KOLM_ERR_IO;
  uint8_t sum[8];
  if (std::fread(sum, 1, 8, f) != 8) return KOLM_ERR_IO;
  // Both sizes come from the stream and are bounded before malloc uses one of them.
  if (csize > KOLM_MAX_RECORD_PAYLOAD || usize > KOLM_MAX_BLOCK_SIZE) return KOLM_ERR_OVERFLOW;
  b->block_type = head[2];
  b->codec_id = kolm_le16_get(head + 3);
  b->block_flags = kolm_le16_get(head + 5);
  b->uncompressed_size = usize;
  b->compressed_size = csize;
  b->checksum = kolm_le64_get(sum);
  // payload stays null here; when one is read, the caller owns it and releases it with free.
  if (csize == 0) return KOLM_OK;
  uint8_t* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(csize)));
  if (p == nullptr) return KOLM_ERR_NOMEM;
  if (std::fread(p, 1, static_cast<size_t>(csize), f) != csize) {
    std::free(p);
    return KOLM_ERR_IO;
  }
  b->payload = p;
  return KOLM_OK;
}
