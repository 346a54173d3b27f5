// Preloaded into a kolm process by tests: fsync of a directory fails with the
// errno given in KOLM_TEST_DIRSYNC_ERRNO, so the step after a publication's
// rename can be made to fail as a full or broken disk would make it fail.
// Every other fsync is the system's.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

extern "C" int fsync(int fd) {
  using fsync_t = int (*)(int);
  static fsync_t real = reinterpret_cast<fsync_t>(dlsym(RTLD_NEXT, "fsync"));
  const char* e = std::getenv("KOLM_TEST_DIRSYNC_ERRNO");
  struct stat st;
  if (e != nullptr && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = std::atoi(e);
    return -1;
  }
  return real(fd);
}
