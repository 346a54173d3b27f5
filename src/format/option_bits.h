// The two switches packed into kolm_options_t::verbose and the file-list
// failure mark, read and written only through these helpers. Shared by the
// format library and the front end; not part of the public headers.
#pragma once

#include "kolm/filelist.h"
#include "kolm/options.h"

constexpr int KOLM_VERBOSE_BIT = 0x1;
constexpr int KOLM_LEGACY_NO_AIT_BIT = 0x40000000;

inline void kolm_internal_set_verbose(kolm_options_t* o) { o->verbose |= KOLM_VERBOSE_BIT; }

inline bool kolm_internal_verbose(const kolm_options_t* o) {
  return (o->verbose & ~KOLM_LEGACY_NO_AIT_BIT) != 0;
}

inline void kolm_internal_allow_legacy_no_ait(kolm_options_t* o) {
  o->verbose |= KOLM_LEGACY_NO_AIT_BIT;
}

inline bool kolm_internal_legacy_no_ait_allowed(const kolm_options_t* o) {
  return o != nullptr && (o->verbose & ~KOLM_VERBOSE_BIT) == KOLM_LEGACY_NO_AIT_BIT;
}

inline void kolm_internal_filelist_mark_failed(kolm_filelist_t* fl) {
  if (fl->capacity >= 0) fl->capacity = ~fl->capacity;
}

inline bool kolm_internal_filelist_failed(const kolm_filelist_t* fl) { return fl->capacity < 0; }
