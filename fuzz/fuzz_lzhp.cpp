// KOLM-LZHP payload decoder. The result must be the block size or the corrupt
// code, the decoder must stay inside its buffers, and a success must give the
// bytes of the plain reference: KOLM-LZH into a separate buffer, then the
// prediction filter undone from it.
#include "../tests/codecs/reference_decoders.h"
#include "fuzz_lz_harness.h"
#include "kolm/lzhp.h"
#include "kolm/predict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_case c;
  if (!fuzz_split(data, size, &c)) return 0;
  const size_t m = c.dlen;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(m + 1));
  uint8_t* tmp = static_cast<uint8_t*>(std::malloc(m + 1));
  uint8_t* want = static_cast<uint8_t*>(std::malloc(m + 1));
  int64_t r = kolm_lzhp_decompress(c.src, c.slen, out, m);
  bool ok;
  if (c.slen == 0) {
    ok = false;
  } else if (c.src[0] & 1) {
    ok = c.slen > 257 && reference::lzh_decompress(c.src + 257, c.slen - 257, tmp, m) == m;
    if (ok) kolm_predict_decode(tmp, want, m, c.src + 1);
  } else {
    ok = c.slen > 1 && reference::lzh_decompress(c.src + 1, c.slen - 1, want, m) == m;
  }
  if (ok ? (r != static_cast<int64_t>(m) || std::memcmp(out, want, m) != 0)
         : r != KOLM_LZHP_CORRUPT)
    std::abort();
  std::free(out);
  std::free(tmp);
  std::free(want);
  return 0;
}
