/*
 * Converts the 64-byte archive header and the 32-byte footer between structs and fixed byte
 * layouts, writes them to a stream, and finds the footer again from the end of a file. A 32-byte
 * trailer behind the footer ties the two together: one computation over their serialized bytes
 * serves both writing and verifying it. A reader has to locate the footer and load the header
 * before it can check the trailer.
 */
#include <cstring>
#include <ctime>

#include "kolm/archive.h"
#include "kolm/bytes.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"
#include "kolm/stream.h"

// Fields go one by one to fixed offsets, so struct padding never reaches the file. The sizes
// 6+1+1+4+8+16+8+8+12 add up to 64, which fills out completely. A layout change must be mirrored
// in deserialize_archive_header and also changes the trailer value.
void kolm_serialize_archive_header(const kolm_archive_header_t* h, uint8_t out[64]) {
  std::memcpy(out, h->magic, 6);
  out[6] = h->version_major;
  out[7] = h->version_minor;
  kolm_le32_put(out + 8, h->global_flags);
  kolm_le64_put(out + 12, h->creation_time);
  std::memcpy(out + 20, h->archive_id, 16);
  kolm_le64_put(out + 36, h->encryption_header_off);
  kolm_le64_put(out + 44, h->comment_offset);
  std::memcpy(out + 52, h->reserved, 12);
}

// Magic and version are copied without being checked; that is left to the caller.
void deserialize_archive_header(const uint8_t in[64], kolm_archive_header_t* h) {
  std::memcpy(h->magic, in, 6);
  h->version_major = in[6];
  h->version_minor = in[7];
  h->global_flags = kolm_le32_get(in + 8);
  h->creation_time = kolm_le64_get(in + 12);
  std::memcpy(h->archive_id, in + 20, 16);
  h->encryption_header_off = kolm_le64_get(in + 36);
  h->comment_offset = kolm_le64_get(in + 44);
  std::memcpy(h->reserved, in + 52, 12);
}

void kolm_serialize_footer(const kolm_footer_t* f, uint8_t out[32]) {
  kolm_le64_put(out, f->index_offset);
  kolm_le64_put(out + 8, f->total_blocks);
  kolm_le64_put(out + 16, f->archive_checksum);
  std::memcpy(out + 24, f->footer_magic, 4);
  kolm_le32_put(out + 28, f->footer_version);
}

void deserialize_footer(const uint8_t in[32], kolm_footer_t* f) {
  f->index_offset = kolm_le64_get(in);
  f->total_blocks = kolm_le64_get(in + 8);
  f->archive_checksum = kolm_le64_get(in + 16);
  std::memcpy(f->footer_magic, in + 24, 4);
  f->footer_version = kolm_le32_get(in + 28);
}

int kolm_write_archive_header(FILE* s, const kolm_archive_header_t* h) {
  uint8_t b[64];
  kolm_serialize_archive_header(h, b);
  // Success means the stream took all 64 bytes; buffered data can still fail to reach the disk
  // later.
  return std::fwrite(b, 1, 64, s) == 64 ? 0 : -1;
}

int kolm_write_footer(FILE* s, const kolm_footer_t* f) {
  uint8_t b[32];
  kolm_serialize_footer(f, b);
  return std::fwrite(b, 1, 32, s) == 32 ? 0 : -1;
}

void kolm_init_archive_header(kolm_archive_header_t* h, uint32_t flags) {
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->magic, KOLM_MAGIC, 6);
  h->version_major = KOLM_VERSION_MAJOR;
  h->version_minor = KOLM_VERSION_MINOR;
  h->global_flags = flags;
  const std::time_t now = std::time(nullptr);
  // Whole seconds scaled to nanoseconds; a failed clock (-1) is stored as 0.
  h->creation_time = now > 0 ? static_cast<uint64_t>(now) * 1000000000ULL : 0;
  kolm_random_bytes(h->archive_id, 16);
  // Sets the version 4 and variant bits of a random UUID: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  h->archive_id[6] = static_cast<uint8_t>((h->archive_id[6] & 0x0F) | 0x40);
  h->archive_id[8] = static_cast<uint8_t>((h->archive_id[8] & 0x3F) | 0x80);
}

bool kolm_footer_is_valid(const kolm_footer_t* f) {
  return std::memcmp(f->footer_magic, KOLM_FOOTER_MAGIC, 4) == 0 &&
         f->footer_version == KOLM_FOOTER_VERSION;
}

namespace {

// The 88 bytes the trailer covers: the serialized header and the first 24
// footer bytes (the footer's magic and version are not covered).
void ait_compute(const kolm_archive_header_t* h, const kolm_footer_t* ft,
                 const kolm_keyring_t* kr, uint8_t ait[32]) {
  uint8_t mac_input[88];
  uint8_t foot[32];
  kolm_serialize_archive_header(h, mac_input);
  kolm_serialize_footer(ft, foot);
  std::memcpy(mac_input + 64, foot, 24);
  // The unkeyed branch fills only the first 8 bytes, so the other 24 must be zero for the full
  // 32-byte comparison in ait_verify to match.
  std::memset(ait, 0, 32);
  if (kr != nullptr && kr->active) {
    kolm_hmac_sha256(kr->mac_key, sizeof kr->mac_key, mac_input, sizeof mac_input, ait);
  } else {
    kolm_le64_put(ait, kolm_xxh64(mac_input, sizeof mac_input, 0));
  }
  kolm_secure_wipe(mac_input, sizeof mac_input);
  kolm_secure_wipe(foot, sizeof foot);
}

}  // namespace

int kolm_format_ait_write(FILE* f, const kolm_archive_header_t* h, const kolm_footer_t* ft,
                          const kolm_keyring_t* kr_or_null) {
  uint8_t ait[32];
  ait_compute(h, ft, kr_or_null, ait);
  const bool ok = std::fwrite(ait, 1, 32, f) == 32;
  kolm_secure_wipe(ait, sizeof ait);
  return ok ? 0 : -1;
}

kolm_error_t ait_verify(const kolm_archive_header_t* h, const kolm_footer_t* ft,
                        const uint8_t ait[32], const kolm_keyring_t* kr_or_null) {
  uint8_t expect[32];
  ait_compute(h, ft, kr_or_null, expect);
  const bool keyed = kr_or_null != nullptr && kr_or_null->active;
  const bool same = kolm_ct_memeq(expect, ait, 32) == 1;
  kolm_secure_wipe(expect, sizeof expect);
  if (same) return KOLM_OK;
  // An inactive keyring counts as none, just as in ait_compute, so the error names the kind of
  // check that was made.
  return keyed ? KOLM_ERR_AUTH_FAIL : KOLM_ERR_BAD_CHECKSUM;
}

// Tries the longer layout first: in a 1000-byte file the footer is sought at offset 936, then at
// 968. ait is filled only when has_ait becomes 1.
kolm_error_t kolm_locate_footer(FILE* f, int64_t file_size, kolm_footer_t* ft, uint8_t ait[32],
                                int* has_ait) {
  *has_ait = 0;
  if (file_size < 32) return KOLM_ERR_CORRUPT;
  uint8_t b[32];
  if (file_size >= 64 && kolm_fseek64(f, file_size - 64, SEEK_SET) == 0 &&
      std::fread(b, 1, 32, f) == 32) {
    deserialize_footer(b, ft);
    if (kolm_footer_is_valid(ft)) {
      // The stream already stands just behind the footer, so the next 32 bytes are the trailer.
      if (std::fread(ait, 1, 32, f) != 32) return KOLM_ERR_IO;
      *has_ait = 1;
      return KOLM_OK;
    }
  }
  if (kolm_fseek64(f, file_size - 32, SEEK_SET) != 0 || std::fread(b, 1, 32, f) != 32)
    return KOLM_ERR_IO;
  deserialize_footer(b, ft);
  // Magic and version are tested separately here so that a footer with another version is not
  // reported as corruption.
  if (std::memcmp(ft->footer_magic, KOLM_FOOTER_MAGIC, 4) != 0) return KOLM_ERR_CORRUPT;
  if (ft->footer_version != KOLM_FOOTER_VERSION) return KOLM_ERR_BAD_VERSION;
  return KOLM_OK;
}
