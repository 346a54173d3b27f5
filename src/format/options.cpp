/*
 * Sets the option defaults and later turns the open ones into concrete values. A block size of 0
 * and KOLM_CODEC_AUTO mean "not chosen" until kolm_resolve_block_defaults settles them from level,
 * dedup and CPU.
 */
#include "kolm/options.h"

#include <cstdio>
#include <cstring>

#include "kolm/platform.h"

void kolm_default_options(kolm_options_t* o) {
  std::memset(o, 0, sizeof *o);
  o->level = 7;
  o->codec_id = KOLM_CODEC_AUTO;
  o->keyring.canary_head = KOLM_KEYRING_CANARY;
  o->keyring.canary_tail = KOLM_KEYRING_CANARY;
}

uint16_t kolm_resolve_auto_codec(void) {
  return kolm_cpu.has_avx2 ? KOLM_CODEC_LUMARQ : KOLM_CODEC_LZHP;
}

uint32_t auto_block_size(int level) {
  if (level <= 2) return 131072;
  if (level <= 4) return 1048576;
  if (level <= 6) return 2097152;
  if (level == 7) return 4194304;
  return 8388608;
}

uint32_t auto_block_size_dedup(int level) { return level <= 2 ? 131072 : 262144; }

void kolm_resolve_block_defaults(kolm_options_t* o, uint32_t min_block) {
  if (o->codec_id == KOLM_CODEC_AUTO) o->codec_id = kolm_resolve_auto_codec();
  if (o->block_size == 0) {
    o->block_size = o->dedup ? auto_block_size_dedup(o->level) : auto_block_size(o->level);
  }
  // The minimum also raises a size the caller chose: 65536 with a minimum of 131072 becomes
  // 131072.
  if (o->block_size < min_block) o->block_size = min_block;
}

// Zero or less asks for the processor count; the result is held to 1 to 64, so 100 gives 64.
int kolm_resolve_threads(int requested) {
  int n = requested > 0 ? requested : kolm_cpu_count();
  if (n < 1) n = 1;
  if (n > 64) n = 64;
  return n;
}

// Units are powers of 1024: 1536 gives "1.5 KB".
void kolm_format_size(uint64_t b, char* buf, size_t cap) {
  if (buf == nullptr || cap == 0) return;
  if (b < 1024ULL)
    std::snprintf(buf, cap, "%llu B", static_cast<unsigned long long>(b));
  else if (b < 1048576ULL)
    std::snprintf(buf, cap, "%.1f KB", static_cast<double>(b) / 1024.0);
  else if (b < 1073741824ULL)
    std::snprintf(buf, cap, "%.1f MB", static_cast<double>(b) / 1048576.0);
  else
    std::snprintf(buf, cap, "%.2f GB", static_cast<double>(b) / 1073741824.0);
}
