// Fuzzes the ANS decoders (single, four-lane, context) and the sequence-block
// decoders on hostile payloads, and the encoders through round trips of the
// same bytes (for sequence blocks the bytes are taken as a token stream).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_entropy_harness.h"
#include "lumarq/lq_ans.h"
#include "lumarq/lq_seq.h"

using namespace lumarq;

namespace {

// Runs a token stream (2-byte offsets) as the block decoder would; false
// when it is not a valid stream.
bool run_tokens(const uint8_t* t, size_t n, uint32_t min_match, std::vector<uint8_t>* out) {
  size_t p = 0;
  auto ext = [&](size_t* v) {
    for (;;) {
      if (p >= n) return false;
      uint8_t b = t[p++];
      *v += b;
      if (b != 255) return true;
    }
  };
  while (p < n) {
    uint8_t tok = t[p++];
    size_t L = tok >> 4;
    if (L == 15 && !ext(&L)) return false;
    if (L > n - p) return false;
    out->insert(out->end(), t + p, t + p + L);
    p += L;
    if (p == n) break;
    if (n - p < 2) return false;
    size_t off = t[p] | (t[p + 1] << 8);
    p += 2;
    size_t ml = (tok & 15) + min_match;
    if ((tok & 15) == 15 && !ext(&ml)) return false;
    if (off == 0 || off > out->size() || out->size() + ml > (1u << 22)) return false;
    for (size_t i = 0; i < ml; i++) out->push_back((*out)[out->size() - off]);
  }
  return true;
}

int fuzz_sequences(unsigned sel, size_t num, const uint8_t* p, size_t n) {
  bool v2 = sel & 1;
  if (sel < 8) {
    // Decode into a buffer with earlier frame output in front of the block.
    size_t prefix = num & 0x3FF;
    size_t cap = num >> 4;
    uint8_t* in = static_cast<uint8_t*>(std::malloc(n ? n : 1));
    uint8_t* out = static_cast<uint8_t*>(std::malloc(prefix + cap + 1));
    std::memcpy(in, p, n);
    std::memset(out, 'p', prefix);
    size_t len = 0;
    lqa_error_t rc =
        (v2 ? lqa_decode_sequences_v2 : lqa_decode_sequences)(in, n, out + prefix, cap, &len, out);
    if (rc == LQ_OK && len > cap) std::abort();
    std::free(in);
    std::free(out);
    return 0;
  }
  std::vector<uint8_t> want;
  uint32_t mm = v2 ? 3 : 4;
  if (!run_tokens(p, n, mm, &want)) return 0;
  std::vector<uint8_t> enc(2 * n + 4096);
  size_t elen = 0;
  lqa_error_t rc = (v2 ? lqa_encode_sequences_v2_compat : lqa_encode_sequences_compat)(
      p, n, enc.data(), enc.size(), &elen, 2, static_cast<int>(num & 1));
  if (rc != LQ_OK) return 0;  // long runs before a match, over-long matches
  uint8_t* exact = static_cast<uint8_t*>(std::malloc(elen ? elen : 1));
  std::memcpy(exact, enc.data(), elen);
  std::vector<uint8_t> got(want.size() + 1);
  size_t len = 0;
  rc = (v2 ? lqa_decode_sequences_v2 : lqa_decode_sequences)(exact, elen, got.data(), want.size(),
                                                             &len, got.data());
  if (n && (rc != LQ_OK || len != want.size() ||
            (len && std::memcmp(got.data(), want.data(), len) != 0)))
    std::abort();
  std::free(exact);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  unsigned sel = data[0] % 10;
  size_t num = data[1] | (static_cast<size_t>(data[2]) << 8);
  const uint8_t* p = data + 3;
  size_t n = size - 3;
  using dec_fn = lqa_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t, size_t*);
  using enc_fn = lqa_error_t (*)(const uint8_t*, size_t, uint8_t*, size_t, size_t*);
  static const dec_fn decs[3] = {lqa_decode, lqa_decode4, lqa_decode_ctx};
  static const enc_fn encs[3] = {lqa_encode, lqa_encode4, lqa_encode_ctx};
  if (sel >= 6) return fuzz_sequences(sel, num, data + 3, size - 3);
  if (sel < 3) {
    fuzz_entropy_decode(decs[sel], p, n, num);
  } else {
    fuzz_entropy_roundtrip(encs[sel - 3], decs[sel - 3], p, n);
  }
  return 0;
}
