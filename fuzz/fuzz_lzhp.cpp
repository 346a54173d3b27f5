// KOLM-LZHP payload decoder. Input: 3 bytes of block size (little endian,
// below 1 MiB), then the payload. The result must be the size or the corrupt
// code, the decoder must stay inside its buffers (ASan), and a success must
// give the bytes of the plain reference: KOLM-LZH into a separate buffer, then
// the prediction filter undone from it.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../tests/codecs/reference_decoders.h"
#include "kolm/lzhp.h"
#include "kolm/predict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  size_t m = (data[0] | data[1] << 8 | data[2] << 16) & 0xFFFFF;
  const uint8_t* src = data + 3;
  size_t slen = size - 3;
  uint8_t* out = static_cast<uint8_t*>(std::malloc(m + 1));
  uint8_t* tmp = static_cast<uint8_t*>(std::malloc(m + 1));
  uint8_t* want = static_cast<uint8_t*>(std::malloc(m + 1));
  int64_t r = kolm_lzhp_decompress(src, slen, out, m);
  bool ok;
  if (slen == 0) {
    ok = false;
  } else if (src[0] & 1) {
    ok = slen > 257 && reference::lzh_decompress(src + 257, slen - 257, tmp, m) == m;
    if (ok) kolm_predict_decode(tmp, want, m, src + 1);
  } else {
    ok = slen > 1 && reference::lzh_decompress(src + 1, slen - 1, want, m) == m;
  }
  if (ok ? (r != static_cast<int64_t>(m) || std::memcmp(out, want, m) != 0)
         : r != KOLM_LZHP_CORRUPT)
    std::abort();
  std::free(out);
  std::free(tmp);
  std::free(want);
  return 0;
}
