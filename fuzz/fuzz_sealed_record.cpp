// Opens sealed records with an active keyring, three ways:
//  - tamper: a block sealed by the block pipeline (any codec and level, with
//    and without the record preface as associated data), then a few edits to
//    its package, its header fields or the sequence it is opened under. The
//    untouched record must open to its plaintext; a changed package or
//    sequence, or under associated data any changed header field, must not
//    open; whatever opens is the plaintext.
//  - crafted: any payload sealed as it is under any codec, size and checksum,
//    as only a key holder could write it; whatever opens has the record's
//    size and, when not empty, its checksum.
//  - raw: the bytes as one whole record, read and opened.
// No input may crash, leak or read outside a buffer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_crypto_harness.h"
#include "kolm/blocks.h"
#include "kolm/crypto.h"
#include "kolm/platform.h"
#include "kolm/seal.h"

namespace {

// The first input byte:
constexpr uint8_t kPrefaceAad = 0x01;  // sealed payloads bound to their record preface
constexpr uint8_t kModeShift = 1;      // bits 1-2: 0/3 tamper, 1 crafted, 2 raw
constexpr uint8_t kHonestSum = 0x08;   // crafted: the checksum is the payload's own

constexpr uint16_t kCodecs[] = {KOLM_CODEC_STORE, KOLM_CODEC_LZ, KOLM_CODEC_LZH, KOLM_CODEC_LZHP,
                                KOLM_CODEC_LUMARQ};

// Reads the fixed-size fields at the front of the input.
struct cursor_t {
  const uint8_t* p;
  size_t n;
  uint8_t u8() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint64_t le(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++) v |= static_cast<uint64_t>(u8()) << (8 * i);
    return v;
  }
};

const kolm_keyring_t* keyring(bool preface_aad) {
  static kolm_keyring_t kr[2];
  static bool ready = false;
  if (!ready) {
    uint8_t salt[32] = {1}, nonce[16] = {2};
    for (kolm_keyring_t& k : kr) kolm_derive_keys(&k, fuzz_crypto::kPassword, salt, nonce, 1);
    kr[1].use_preface_aad = 1;
    ready = true;
  }
  return &kr[preface_aad ? 1 : 0];
}

// Frees and wipes an opened buffer.
void release(uint8_t* out, size_t olen) {
  if (out != nullptr) kolm_secure_wipe(out, olen);
  std::free(out);
}

void tamper(const kolm_keyring_t* kr, cursor_t c) {
  const uint8_t type = c.u8();
  const uint16_t codec = kCodecs[c.u8() % (sizeof kCodecs / sizeof kCodecs[0])];
  const int level = c.u8() % 10;
  const uint64_t seq = c.le(8);
  const int edits = c.u8() % 8;
  struct edit_t {
    uint8_t op, val;
    uint16_t pos;
  } e[8];
  for (int i = 0; i < edits; i++) {
    e[i].op = c.u8();
    e[i].pos = static_cast<uint16_t>(c.le(2));
    e[i].val = c.u8();
  }
  const uint8_t* plain = c.p;
  const size_t n = c.n;

  std::vector<uint8_t> work(std::max<size_t>(1, kolm_block_out_bound(n)));
  kolm_block_job_t job{};
  job.plain = plain;
  job.n = n;
  job.checksum = kolm_xxh64(plain, n, 0);
  job.seq = seq;
  job.block_type = type;
  job.codec = codec;
  job.level = level;
  job.predict_threshold = KOLM_PREDICT_THRESHOLD_FILES;
  job.kr = kr;
  job.work = work.data();
  job.work_cap = work.size();
  kolm_block_encode(&job);
  if (job.err != KOLM_OK) std::abort();  // sealing under an active keyring cannot fail
  const kolm_block_t orig = kolm_block_job_record(&job);
  const std::vector<uint8_t> sealed(orig.payload, orig.payload + orig.compressed_size);
  kolm_block_job_release(&job);
  std::vector<uint8_t> pkg = sealed;

  kolm_block_t rec = orig;
  uint64_t open_seq = seq;
  for (int i = 0; i < edits; i++) {
    const uint16_t pos = e[i].pos;
    switch (e[i].op % 9) {
      case 0:
        if (!pkg.empty()) pkg[pos % pkg.size()] ^= e[i].val;
        break;
      case 1:
        pkg.resize(std::min<size_t>(pkg.size(), pos % (pkg.size() + 1)));
        break;
      case 2:
        pkg.push_back(e[i].val);
        break;
      case 3:
        rec.block_type ^= e[i].val;
        break;
      case 4:
        rec.codec_id ^= pos;
        break;
      case 5:
        rec.block_flags ^= pos;
        break;
      case 6:
        rec.uncompressed_size ^= static_cast<uint64_t>(pos) << (e[i].val % 64);
        break;
      case 7:
        rec.checksum ^= static_cast<uint64_t>(pos) << (e[i].val % 64);
        break;
      default:
        open_seq ^= static_cast<uint64_t>(pos) << (e[i].val % 64);
        break;
    }
  }
  rec.payload = pkg.empty() ? nullptr : pkg.data();
  rec.compressed_size = pkg.size();
  const bool header_changed = rec.block_type != orig.block_type || rec.codec_id != orig.codec_id ||
                              rec.block_flags != orig.block_flags ||
                              rec.uncompressed_size != orig.uncompressed_size ||
                              rec.checksum != orig.checksum;
  const bool must_fail =
      pkg != sealed || open_seq != seq || (kr->use_preface_aad && header_changed);
  const bool must_open = !must_fail && !header_changed;

  uint8_t* out = nullptr;
  size_t olen = 0;
  const kolm_error_t err = decompress_block(&rec, kr, open_seq, &out, &olen);
  if (err == KOLM_OK) {
    if (must_fail) std::abort();  // a changed record opened
    if (olen != n || (n > 0 && std::memcmp(out, plain, n) != 0)) std::abort();
  } else if (must_open) {
    std::abort();  // an untouched record did not open
  }
  release(out, olen);
}

// A key holder's record: the payload sealed as it is.
void crafted(const kolm_keyring_t* kr, uint8_t ctl, cursor_t c) {
  const uint8_t type = c.u8();
  const uint16_t codec = static_cast<uint16_t>(c.le(2));
  const uint64_t usize = c.le(3);  // up to 16 MiB: past every size the payloads here decode to
  uint64_t checksum = c.le(8);
  const uint64_t seq = c.le(8);
  if (ctl & kHonestSum) checksum = kolm_xxh64(c.p, c.n, 0);
  uint8_t* pkg = nullptr;
  size_t plen = 0;
  if (kolm_block_seal(kr, seq, type, codec, usize, checksum, c.p, c.n, &pkg, &plen) != KOLM_OK)
    std::abort();
  const kolm_block_t rec{type, codec, KOLM_BLOCK_FLAG_SEALED, usize, plen, checksum, pkg};
  uint8_t* out = nullptr;
  size_t olen = 0;
  if (decompress_block(&rec, kr, seq, &out, &olen) == KOLM_OK) {
    // A record of no bytes opens to nothing whatever its checksum.
    if (olen != usize || (olen > 0 && kolm_xxh64(out, olen, 0) != checksum)) std::abort();
  }
  release(out, olen);
  std::free(pkg);
}

// The bytes as one record on a stream.
void raw(const kolm_keyring_t* kr, cursor_t c) {
  const uint64_t seq = c.le(8);
  if (c.n == 0) return;  // fmemopen refuses an empty buffer
  FILE* f = fmemopen(const_cast<uint8_t*>(c.p), c.n, "rb");
  if (f == nullptr) return;
  kolm_block_t rec;
  if (read_block(f, &rec) == KOLM_OK) {
    uint8_t* out = nullptr;
    size_t olen = 0;
    decompress_block(&rec, kr, seq, &out, &olen);
    release(out, olen);
    std::free(rec.payload);
  }
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t ctl = data[0];
  const kolm_keyring_t* kr = keyring((ctl & kPrefaceAad) != 0);
  const cursor_t c{data + 1, size - 1};
  switch ((ctl >> kModeShift) & 3) {
    case 1:
      crafted(kr, ctl, c);
      break;
    case 2:
      raw(kr, c);
      break;
    default:
      tamper(kr, c);
      break;
  }
  return 0;
}
