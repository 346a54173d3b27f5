// Runs the built kolm binary (or any program) and captures what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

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
// (default /dev/null) and this process's environment plus `extra_env`
// ("NAME=value" each); stdout and stderr go to temporary files.
inline RunResult run_program(const std::vector<std::string>& args,
                             const std::string& stdin_path = "/dev/null",
                             const std::vector<std::string>& extra_env = {}) {
  RunResult r;
  char out_name[] = "/tmp/kolm-test-out-XXXXXX";
  char err_name[] = "/tmp/kolm-test-err-XXXXXX";
  int out_fd = mkstemp(out_name);
  int err_fd = mkstemp(err_name);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const auto& e : extra_env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) == 0) {
    int ws = 0;
    waitpid(pid, &ws, 0);
    if (WIFEXITED(ws)) r.status = WEXITSTATUS(ws);
  }
  posix_spawn_file_actions_destroy(&fa);
  close(out_fd);
  close(err_fd);
  r.out = slurp_file(out_name);
  r.err = slurp_file(err_name);
  unlink(out_name);
  unlink(err_name);
  return r;
}

// Runs the kolm binary under test with the given arguments.
inline RunResult run_kolm(const std::vector<std::string>& args,
                          const std::string& stdin_path = "/dev/null") {
  std::vector<std::string> full{KOLM_BIN};
  full.insert(full.end(), args.begin(), args.end());
  return run_program(full, stdin_path);
}
