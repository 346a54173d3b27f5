/*
 * Matches archive paths against wildcard patterns to pick entries by member name or leave them out
 * by exclusion. One matcher, glob(), serves both routes: member patterns are tried on a path and
 * its parent directories, exclusions on the path and its last component. For a selection, a member
 * set borrows the caller's patterns and owns one flag per pattern, set when that pattern picks an
 * entry. The flags mean something only after every entry has been tried, so unmatched patterns are
 * reported last, before the set is freed.
 */
#include "kolm/select.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kolm/pathsafe.h"
#include "kolm/terminal.h"
#include "kolm/utf8.h"

namespace {

// Matches one bracket expression at p (just after "[") against c. Returns
// the position after "]" and sets *hit, or null when the set has no "]"
// (the "[" is then an ordinary character).
const char* match_set(const char* p, unsigned char c, bool* hit) {
  bool negate = false;
  if (*p == '!' || *p == '^') {
    negate = true;
    ++p;
  }
  bool found = false;
  bool first = true;
  // A "]" in first place is an ordinary member, so "[]a]" matches "]" or "a".
  while (*p != '\0' && (*p != ']' || first)) {
    first = false;
    unsigned char lo = static_cast<unsigned char>(*p);
    if (lo == '\\' && p[1] != '\0') lo = static_cast<unsigned char>(*++p);
    ++p;
    unsigned char hi = lo;
    // A "-" just before the closing "]" is literal: "[a-]" matches "a" or "-". A reversed range
    // such as "[z-a]" matches nothing.
    if (*p == '-' && p[1] != '\0' && p[1] != ']') {
      hi = static_cast<unsigned char>(p[1]);
      p += 2;
      if (hi == '\\' && *p != '\0') hi = static_cast<unsigned char>(*p++);
    }
    // A "/" inside a set never matches: only a literal "/" does.
    if (c != '/' && lo <= c && c <= hi) found = true;
  }
  if (*p != ']') return nullptr;
  *hit = c != '/' && found != negate;
  return p + 1;
}

bool glob(const char* p, const char* t) {
  // Backtracking over the last "*" only: a later "*" never needs an earlier
  // one to take more, since neither crosses a "/" it would have to match.
  const char* star_p = nullptr;
  const char* star_t = nullptr;
  while (*t != '\0') {
    const unsigned char c = static_cast<unsigned char>(*t);
    if (*p == '*') {
      while (*p == '*') ++p;
      star_p = p;
      // t stays put, so the "*" starts out taking nothing and grows only when a later mismatch
      // comes back here.
      star_t = t;
      continue;
    }
    bool ok = false;
    const char* next = p + 1;
    if (*p == '?') {
      // One character: a whole UTF-8 sequence when one starts here.
      ok = c != '/';
      uint32_t cp;
      const int len = kolm_decode_utf8_scalar(t, &cp);
      // Stops on the sequence's last byte, as the shared ++t below steps past it.
      if (ok && len > 1) t += len - 1;
    } else if (*p == '[') {
      bool hit = false;
      const char* after = match_set(p + 1, c, &hit);
      if (after != nullptr) {
        ok = hit;
        next = after;
      } else {
        // next is still p + 1, so only the "[" is consumed and the text after it is matched as
        // ordinary pattern.
        ok = c == '[';
      }
    } else if (*p == '\\' && p[1] != '\0') {
      ok = static_cast<unsigned char>(p[1]) == c;
      next = p + 2;
    } else {
      ok = *p != '\0' && static_cast<unsigned char>(*p) == c;
    }
    if (ok) {
      p = next;
      ++t;
      continue;
    }
    // Let the last "*" take one more character, unless that is a "/".
    if (star_p == nullptr || *star_t == '/') return false;
    // With "*.c" on "a.b.c", the "." after "a" matches but "c" fails on "b"; the "*" then grows to
    // "a.b" and the rest fits.
    p = star_p;
    t = ++star_t;
  }
  while (*p == '*') ++p;
  // Text is used up here, so the pattern must be too, apart from trailing "*" that can match
  // nothing.
  return *p == '\0';
}

// Copies `s` into a new string without its trailing "/" characters.
char* without_trailing_slashes(const char* s) {
  size_t n = std::strlen(s);
  while (n > 1 && s[n - 1] == '/') --n;
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (c == nullptr) return nullptr;
  std::memcpy(c, s, n);
  c[n] = '\0';
  return c;
}

}  // namespace

bool kolm_glob_match(const char* pattern, const char* text) {
  return pattern != nullptr && text != nullptr && glob(pattern, text);
}

bool kolm_member_selects(const char* member, const char* arc_path) {
  if (member == nullptr || arc_path == nullptr) return false;
  char* m = without_trailing_slashes(member);
  char* path = without_trailing_slashes(arc_path);
  bool hit = false;
  if (m != nullptr && path != nullptr) {
    // The whole path, then each directory it lies in, longest first.
    for (size_t n = std::strlen(path); n > 0;) {
      // Shortens the private copy in place: "a/b/c" is tried, then "a/b", then "a", so a member
      // naming a directory selects what lies beneath it.
      path[n] = '\0';
      if (glob(m, path)) {
        hit = true;
        break;
      }
      while (n > 0 && path[n - 1] != '/') --n;
      if (n > 0) --n;  // the "/" before the last component
    }
  }
  std::free(m);
  std::free(path);
  return hit;
}

bool kolm_member_set_init(kolm_member_set_t* set, const char* const* members, int count) {
  set->members = members;
  // A count of zero stands for no restriction, and select then accepts every path.
  set->count = members != nullptr && count > 0 ? count : 0;
  set->matched = nullptr;
  if (set->count == 0) return true;
  set->matched = static_cast<bool*>(std::calloc(static_cast<size_t>(set->count), sizeof(bool)));
  return set->matched != nullptr;
}

void kolm_member_set_free(kolm_member_set_t* set) {
  std::free(set->matched);
  set->matched = nullptr;
  set->count = 0;
}

bool kolm_member_set_select(kolm_member_set_t* set, const char* arc_path) {
  if (set == nullptr || set->count == 0) return true;
  bool any = false;
  // Does not stop at the first hit: each pattern that matches must get its flag, or it would be
  // reported as unmatched.
  for (int i = 0; i < set->count; ++i) {
    if (kolm_member_selects(set->members[i], arc_path)) {
      set->matched[i] = true;
      any = true;
    }
  }
  return any;
}

int kolm_member_set_report_unmatched(const kolm_member_set_t* set) {
  int n = 0;
  for (int i = 0; set != nullptr && i < set->count; ++i) {
    if (set->matched[i]) continue;
    std::fputs("  Error: no member of the archive matches '", stderr);
    kolm_print_terminal_safe_text(stderr, set->members[i]);
    std::fputs("'\n", stderr);
    ++n;
  }
  return n;
}

bool kolm_exclude_matches(const char* const* patterns, int count, const char* arc_path) {
  if (patterns == nullptr || arc_path == nullptr) return false;
  const char* slash = std::strrchr(arc_path, '/');
  const char* leaf = slash != nullptr ? slash + 1 : arc_path;
  for (int i = 0; i < count; ++i) {
    // Trying the leaf lets "*.o" exclude "src/a.o", which the full path alone would not allow
    // because "*" stops at "/".
    if (glob(patterns[i], arc_path) || glob(patterns[i], leaf)) return true;
  }
  return false;
}

kolm_error_t kolm_select_entries(const kolm_options_t* opts, const kolm_index_entry_t* entries,
                                 int count, bool** selected, int* unmatched) {
  *selected = nullptr;
  *unmatched = 0;
  // *selected stays null here, which kolm_selected_totals() reads as every entry being selected.
  if (opts == nullptr || opts->members == nullptr || opts->member_count <= 0) return KOLM_OK;
  kolm_member_set_t set;
  // Asks for at least one byte, so that null can only mean memory ran out, even with no entries.
  bool* flags = static_cast<bool*>(std::calloc(count > 0 ? static_cast<size_t>(count) : 1, 1));
  if (flags == nullptr || !kolm_member_set_init(&set, opts->members, opts->member_count)) {
    std::free(flags);
    return KOLM_ERR_NOMEM;
  }
  for (int e = 0; e < count; ++e) flags[e] = kolm_member_set_select(&set, entries[e].path);
  *unmatched = kolm_member_set_report_unmatched(&set);
  // Must follow the report, since freeing drops the flags and zeroes the count; the patterns
  // themselves stay with the caller.
  kolm_member_set_free(&set);
  *selected = flags;
  return KOLM_OK;
}

int kolm_selected_totals(const kolm_index_entry_t* entries, int count, const bool* selected,
                         uint64_t* bytes) {
  int files = 0;
  *bytes = 0;
  for (int e = 0; e < count; ++e) {
    if (selected != nullptr && !selected[e]) continue;
    *bytes += entries[e].uncompressed_size;
    ++files;
  }
  return files;
}
