/*
 * Gives every block codec one calling convention, so that the block pipeline can compress and
 * decode without knowing which codec it uses. Thin adapters fit each codec's own functions to the
 * shared signatures, and one constant table ties them to an id, a name, a size bound and a decode
 * slack. Compress adapters return a payload size, where 0 means no usable payload; decompress
 * adapters return true when exactly n bytes were produced. The lookups hand out pointers into the
 * static table, which callers must not free.
 */
#include "kolm/codec_table.h"

#include <cstdlib>
#include <cstring>

#include "kolm/lz.h"
#include "kolm/lzh.h"
#include "kolm/lzhp.h"
#include "lumarq/lumarq_api.h"

namespace {

// A payload shorter than n is refused because the copy reads n bytes from it.
bool store_decompress(const uint8_t* payload, size_t plen, uint8_t* out, size_t n) {
  if (plen < n) return false;
  std::memcpy(out, payload, n);
  return true;
}

// The unnamed float fills the prediction threshold's place in the shared signature; only the LZHP
// adapter passes it on.
size_t lz_compress(const uint8_t* p, size_t n, uint8_t* out, size_t out_cap, int level, float) {
  return kolm_lz_compress(p, n, out, out_cap, level);
}

bool lz_decompress(const uint8_t* payload, size_t plen, uint8_t* out, size_t n) {
  return kolm_lz_decompress(payload, plen, out, n) == n;
}

size_t lzh_compress(const uint8_t* p, size_t n, uint8_t* out, size_t out_cap, int level, float) {
  return kolm_lzh_compress(p, n, out, out_cap, level);
}

bool lzh_decompress(const uint8_t* payload, size_t plen, uint8_t* out, size_t n) {
  return kolm_lzh_decompress(payload, plen, out, n) == n;
}

size_t lzhp_compress(const uint8_t* p, size_t n, uint8_t* out, size_t out_cap, int level,
                     float predict_threshold) {
  return kolm_lzhp_compress(p, n, out, out_cap, level, predict_threshold);
}

bool lzhp_decompress(const uint8_t* payload, size_t plen, uint8_t* out, size_t n) {
  // The comparison is signed, so a negative result can never equal n.
  return kolm_lzhp_decompress(payload, plen, out, n) == static_cast<int64_t>(n);
}

// Lumarq needs its own bound of capacity to compress at all. A caller whose
// buffer is smaller gets the frame through a temporary buffer, kept only when
// it is smaller than the block and also fits the caller's buffer.
size_t lumarq_compress(const uint8_t* p, size_t n, uint8_t* out, size_t out_cap, int level, float) {
  const size_t bound = lqz_compress_bound(n);
  if (out_cap >= bound) {
    // This path can return a frame no smaller than the block; kolm_block_choose_payload drops such
    // a result.
    const int64_t r = lqz_compress(p, n, out, out_cap, level);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }
  uint8_t* tmp = static_cast<uint8_t*>(std::malloc(bound));
  if (tmp == nullptr) return 0;
  const int64_t r = lqz_compress(p, n, tmp, bound, level);
  size_t len = 0;
  // The sign is tested first, since a negative error cast to unsigned would look like a huge size.
  if (r > 0 && static_cast<uint64_t>(r) < n && static_cast<uint64_t>(r) <= out_cap) {
    len = static_cast<size_t>(r);
    std::memcpy(out, tmp, len);
  }
  std::free(tmp);
  return len;
}

// The frame decoder may copy in wide steps past the last byte it produces.
constexpr size_t kLumarqSlack = 64;

// The out buffer must hold n + 64 bytes: for n = 1000 the decoder is offered 1064, yet only a
// result of exactly 1000 passes. The row's decode_slack tells callers to allocate that extra room.
bool lumarq_decompress(const uint8_t* payload, size_t plen, uint8_t* out, size_t n) {
  return plen != 0 &&
         lqz_decompress(payload, plen, out, n + kLumarqSlack) == static_cast<int64_t>(n);
}

// Store has neither bound nor compress function, so users of the table must test both for null.
constexpr kolm_codec_row_t kRows[] = {
    {KOLM_CODEC_STORE, "Store", nullptr, nullptr, store_decompress, 0},
    {KOLM_CODEC_LZ, "KOLM-LZ", kolm_lz_bound, lz_compress, lz_decompress, 0},
    {KOLM_CODEC_LZH, "KOLM-LZH", kolm_lzh_bound, lzh_compress, lzh_decompress, 0},
    {KOLM_CODEC_LZHP, "KOLM-LZHP", kolm_lzhp_bound, lzhp_compress, lzhp_decompress, 0},
    {KOLM_CODEC_LUMARQ, "Lumarq", lqz_compress_bound, lumarq_compress, lumarq_decompress,
     kLumarqSlack},
};

}  // namespace

const kolm_codec_row_t* kolm_codec_find(uint16_t id) {
  for (const kolm_codec_row_t& r : kRows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

const kolm_codec_row_t* kolm_codec_rows(size_t* count) {
  *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}

const char* kolm_codec_name(uint16_t id) {
  // Auto has no row, so it has to be answered before the lookup.
  if (id == KOLM_CODEC_AUTO) return "Auto";
  const kolm_codec_row_t* r = kolm_codec_find(id);
  return r != nullptr ? r->name : "Unknown";
}
