// KOLM-LZH decoder on arbitrary blocks: it must stay inside its buffers and
// agree with the plain reference decoder, which uses a flat 15-bit table and
// byte-wise copies.
#include "../tests/codecs/reference_decoders.h"
#include "fuzz_lz_harness.h"
#include "kolm/lzh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_case c;
  if (fuzz_split(data, size, &c))
    fuzz_differential(c, kolm_lzh_decompress, reference::lzh_decompress);
  return 0;
}
