// KOLM-LZ decoder on arbitrary streams: it must stay inside its buffers and
// agree with the plain reference decoder.
#include "../tests/codecs/reference_decoders.h"
#include "fuzz_lz_harness.h"
#include "kolm/lz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_case c;
  if (fuzz_split(data, size, &c))
    fuzz_differential(c, kolm_lz_decompress, reference::lz_decompress);
  return 0;
}
