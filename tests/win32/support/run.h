// Runs the built kolm binary (or any program) and captures what it printed:
// the Windows build's side (the build puts this folder first on the include
// path there). Arguments are passed as UTF-16 through CreateProcessW, quoted
// by the rules the C runtime uses to split a command line.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/run_common.h"

// The program's text streams end lines with CR LF on Windows; the tests
// compare the texts with LF line ends.
inline std::string run_unix_lines(const std::string& s) {
  std::string t;
  t.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    t.push_back(s[i]);
  }
  return t;
}

// UTF-8 to UTF-16; a byte that starts no well-formed sequence becomes the
// lone surrogate U+DC00 + byte, so a test can hand the program an argument
// that is not well-formed, as the byte arguments of POSIX can.
inline std::wstring run_widen(const std::string& s) {
  std::wstring w;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int n = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3
            : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    wchar_t out[2];
    int units = 0;
    if (n > 0 && i + static_cast<size_t>(n) <= s.size()) {
      units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data() + i, n, out, 2);
    }
    if (units <= 0) {
      w.push_back(static_cast<wchar_t>(0xDC00 + b));
      ++i;
      continue;
    }
    w.append(out, static_cast<size_t>(units));
    i += static_cast<size_t>(n);
  }
  return w;
}

// "diff -r A B", which the tests run to compare two trees, done here: the
// same names and the same bytes on both sides. 0 same, 1 different.
inline int run_compare_trees(const std::string& a, const std::string& b, std::string* report) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<std::string> left, right;
  for (auto it = fs::recursive_directory_iterator(a, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    left.push_back(fs::relative(it->path(), a, ec).generic_string());
  }
  for (auto it = fs::recursive_directory_iterator(b, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    right.push_back(fs::relative(it->path(), b, ec).generic_string());
  }
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  if (ec || left != right) {
    *report = "the trees hold different names\n";
    return 1;
  }
  for (const std::string& rel : left) {
    const std::string pa = a + "/" + rel, pb = b + "/" + rel;
    if (fs::is_directory(pa, ec) != fs::is_directory(pb, ec)) return 1;
    if (!fs::is_directory(pa, ec) && slurp_file(pa) != slurp_file(pb)) {
      *report = "Files " + pa + " and " + pb + " differ\n";
      return 1;
    }
  }
  return 0;
}

// One argument quoted so that the runtime's splitter gives it back unchanged.
inline void run_append_quoted(std::wstring* cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd->append(arg);
    return;
  }
  cmd->push_back(L'"');
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      cmd->append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      cmd->append(slashes * 2 + 1, L'\\');
    } else {
      cmd->append(slashes, L'\\');
    }
    cmd->push_back(arg[i]);
  }
  cmd->push_back(L'"');
}

inline HANDLE run_open(const std::wstring& path, bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa,
                     write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

inline RunResult run_program(const std::vector<std::string>& args, const std::string& stdin_path,
                             const std::vector<std::string>& extra_env) {
  RunResult r;
  if (args.size() == 4 && args[0] == "/usr/bin/diff" && args[1] == "-r") {
    r.status = run_compare_trees(args[2], args[3], &r.out);
    return r;
  }
  wchar_t dir[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH, dir) == 0) return r;
  wchar_t out_name[MAX_PATH + 1], err_name[MAX_PATH + 1];
  if (GetTempFileNameW(dir, L"kto", 0, out_name) == 0 ||
      GetTempFileNameW(dir, L"kte", 0, err_name) == 0) {
    return r;
  }
  HANDLE in = run_open(stdin_path == "/dev/null" ? std::wstring(L"NUL") : run_widen(stdin_path),
                       false);
  HANDLE out = run_open(out_name, true);
  HANDLE err = run_open(err_name, true);
  std::wstring cmd;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) cmd.push_back(L' ');
    run_append_quoted(&cmd, run_widen(args[i]));
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::wstring app = run_widen(args[0]);
  // This process's environment and the extra variables, as a block of
  // NUL-terminated strings ending in an empty one.
  std::wstring env;
  if (wchar_t* own = GetEnvironmentStringsW()) {
    for (const wchar_t* e = own; *e != L'\0'; e += std::wcslen(e) + 1) env.append(e).push_back(L'\0');
    FreeEnvironmentStringsW(own);
  }
  for (const std::string& e : extra_env) env.append(run_widen(e)).push_back(L'\0');
  env.push_back(L'\0');
  if (CreateProcessW(app.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_UNICODE_ENVIRONMENT,
                     env.data(), nullptr, &si, &pi)) {
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(pi.hProcess, &code)) r.status = static_cast<int>(code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
  if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
  char name[4 * MAX_PATH];
  WideCharToMultiByte(CP_UTF8, 0, out_name, -1, name, sizeof name, nullptr, nullptr);
  r.out = run_unix_lines(slurp_file(name));
  DeleteFileW(out_name);
  WideCharToMultiByte(CP_UTF8, 0, err_name, -1, name, sizeof name, nullptr, nullptr);
  r.err = run_unix_lines(slurp_file(name));
  DeleteFileW(err_name);
  return r;
}
