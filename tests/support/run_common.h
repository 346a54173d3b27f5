// What both sides of the program runner (support/run.h, and its Windows side
// in win32/support/run.h) share: the result record, reading a captured
// stream, and running the kolm binary under test.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

inline std::string slurp_file(const std::string& path) {
  std::string s;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Runs argv (argv[0] is the program path) with stdin from `stdin_path`
// ("/dev/null": nothing) and this process's environment plus `extra_env`
// ("NAME=value" each); stdout and stderr go to temporary files. Each side
// of the runner defines it.
inline RunResult run_program(const std::vector<std::string>& args,
                             const std::string& stdin_path = "/dev/null",
                             const std::vector<std::string>& extra_env = {});

// Runs the kolm binary under test with the given arguments.
inline RunResult run_kolm(const std::vector<std::string>& args,
                          const std::string& stdin_path = "/dev/null") {
  std::vector<std::string> full{KOLM_BIN};
  full.insert(full.end(), args.begin(), args.end());
  return run_program(full, stdin_path);
}
