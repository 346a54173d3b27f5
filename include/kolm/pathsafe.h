// Archive path safety and terminal-safe output. Archive paths come from
// untrusted archives and from the user's file system and end up both in
// file-system calls and on the terminal; these predicates decide whether a
// path may be used and how untrusted text is shown. A separator is a slash or
// a backslash throughout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// 1 for the code points that can hide or reorder text on a terminal: C0
// controls, DEL and C1, U+061C, U+200B-U+200F, U+2028-U+202E, U+2060-U+206F,
// U+FEFF and U+FFF9-U+FFFB.
int kolm_codepoint_is_display_control(uint32_t codepoint);

// 1 when `path` is null, not entirely well-formed UTF-8, or holds a display
// control.
int kolm_path_has_unsafe_text(const char* path);

// 1 when `value_len` equals the length of `literal` and the bytes are equal
// with ASCII letters compared case-insensitively.
int kolm_ascii_equal_ci(const char* value, size_t value_len, const char* literal);

// 1 when the part of the component before its first dot is CON, PRN, AUX,
// NUL, COM1-COM9 or LPT1-LPT9 (ASCII case-insensitive).
int kolm_is_reserved_dos_name(const char* component, size_t len);

// 1 when the archive path may be used on this system: non-empty, below 4096
// bytes, safe text, relative (no leading separator), no empty last component,
// and no component that is "." or ".." or holds a control byte. On Windows
// the names it cannot hold fail as well (kolm_path_is_safe_on_windows); on
// POSIX they are ordinary names.
int kolm_path_is_safe(const char* path);
// The test as a Windows system applies it: also no colon anywhere, and no
// component that ends in a dot or a space or is a reserved device name.
int kolm_path_is_safe_on_windows(const char* path);
// Why a path that is safe here could not be extracted on Windows ("a colon",
// "a reserved device name", "a trailing dot or space"), or null when nothing
// in it stands in the way. Case pairs are a property of a set of paths and
// are found by the collision check.
const char* kolm_path_windows_only_reason(const char* path);

// Per-name warnings of one kind stop after this many lines; one line then
// gives the count of the rest, so a tree with thousands of such names stays
// readable.
constexpr int KOLM_NAME_WARNING_LINES = 20;
struct kolm_name_warnings_t {
  const char* what;  // "cannot be extracted on Windows", ...
  int shown;
  uint64_t more;
};
// "  Warning: <what>: <name, terminal-safe>[ (<reason>)]" while fewer than
// KOLM_NAME_WARNING_LINES were shown, else only counted.
void kolm_name_warning(kolm_name_warnings_t* w, const char* name, const char* reason);
// "  Warning: <what>: <count> more name(s) not shown" when any were only
// counted; then the counter starts again.
void kolm_name_warnings_finish(kolm_name_warnings_t* w);

// qsort comparator over two `const char*` elements: byte order.
int kolm_compare_path_keys(const void* a, const void* b);

// qsort comparator over two `const char16_t*` elements (NUL-terminated UTF-16):
// ordinal comparison of code units after simple upper-case mapping, as a
// case-insensitive file system compares names. -1, 0 or 1.
int kolm_compare_windows_path_keys(const void* a, const void* b);

// The simple upper-case mapping of one UTF-16 code unit (surrogates and units
// without a single-unit upper case map to themselves).
char16_t kolm_simple_upper_unit(char16_t unit);
