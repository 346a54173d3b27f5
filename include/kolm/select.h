// Choosing members of an archive by name, and leaving inputs out of one:
// exact archive paths, a directory for everything below it, and shell
// patterns ("*", "?", "[...]") in which no wildcard crosses a "/".
#pragma once

#include <cstdint>

#include "kolm/archive.h"
#include "kolm/options.h"
#include "kolm/types.h"

// True when `pattern` matches all of `text`: "*" matches any run of
// characters and "?" any one character (a whole UTF-8 sequence), "[...]" one character of a set
// (ranges "a-z", negation by "!" or "^" first, "]" first is literal), "\"
// makes the next character literal; none of them matches "/", which only a
// "/" in the pattern matches. A "[" without its "]" is an ordinary character.
bool kolm_glob_match(const char* pattern, const char* text);

// True when the member named on the command line selects the archive path:
// the member (a literal or a pattern, trailing "/" ignored) matches the path
// itself or one of the directories it lies in ("docs" and "do*" select
// "docs/a/b"). The path's own trailing "/" (a directory entry) is ignored.
bool kolm_member_selects(const char* member, const char* arc_path);

// Which of the members named on the command line matched an entry. With no
// members every entry is selected.
struct kolm_member_set_t {
  const char* const* members;
  int count;
  bool* matched;  // one per member; null when count is 0
};

// Null members or a zero count select everything. False when the table of
// matches cannot be allocated.
bool kolm_member_set_init(kolm_member_set_t* set, const char* const* members, int count);
void kolm_member_set_free(kolm_member_set_t* set);
// True when the entry is selected; records which members matched it.
bool kolm_member_set_select(kolm_member_set_t* set, const char* arc_path);
// Prints "  Error: no member of the archive matches '<member>'" for every
// member that matched nothing and returns how many there were.
int kolm_member_set_report_unmatched(const kolm_member_set_t* set);

// The entries that opts->members select, for extract, list and test: *selected
// becomes a new array of `count` flags (std::free it), or null when no
// members were named (every entry is selected). Every member that selects
// nothing is reported by name and counted in *unmatched. KOLM_ERR_NOMEM
// when the flags cannot be allocated.
kolm_error_t kolm_select_entries(const kolm_options_t* opts, const kolm_index_entry_t* entries,
                                 int count, bool** selected, int* unmatched);

// The number of selected entries (`selected` null: all) and, in *bytes,
// the sum of their sizes.
int kolm_selected_totals(const kolm_index_entry_t* entries, int count, const bool* selected,
                         uint64_t* bytes);

// True when an exclude pattern matches the archive path or its last
// component (so "*.o" and "cache" leave those names out anywhere).
bool kolm_exclude_matches(const char* const* patterns, int count, const char* arc_path);
