// SIGINT and SIGTERM: the handler undoes what an interrupted run would leave
// behind (a terminal without echo, named temporary files, whatever the
// registered cleanups remove) and then ends the process by the same signal.
//
// Everything the handler reads lives in fixed storage published with atomic
// stores, so the handler takes no lock and allocates nothing: a signal may
// arrive on any thread at any moment, also while another thread is adding or
// removing an entry.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>

#include "kolm/signals.h"
#include "signal_internal.h"

namespace {

// ---- Registered cleanups ----------------------------------------------------

constexpr int kCleanupSlots = 32;

// A slot is free (0), being filled (1) or live (2); only live slots run.
struct cleanup_slot {
  std::atomic<int> state{0};
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
};

cleanup_slot g_cleanups[kCleanupSlots];

// ---- Named temporaries ------------------------------------------------------
//
// Entries sit in chunks: the first is static, further ones are allocated by
// track_temp (never by the handler) and stay for the life of the process, so
// the handler can walk the list while other threads add to it. Inside a
// chunk an entry sits within kProbes slots of one picked by a hash of its
// name, so tracking and untracking cost a few probes however many
// temporaries are pending (a batch of extracted files holds thousands).

constexpr size_t kTempsPerChunk = 4096;  // a power of two
// Slots tried in one chunk before the next one; a chunk that is nearly full
// sends new entries on instead of making every search walk all of it.
constexpr size_t kProbes = 64;
constexpr size_t kTempNameMax = 63;      // the temporary names are 38 bytes

enum : int { kFree = 0, kFilling = 1, kLive = 2 };

struct temp_entry {
  std::atomic<int> state{kFree};
  int dir = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  char name[kTempNameMax + 1] = {};
};

struct temp_chunk {
  temp_entry entries[kTempsPerChunk];
  std::atomic<temp_chunk*> next{nullptr};
};

temp_chunk g_temps;

size_t first_slot(int dir, const char* name) {
  uint64_t h = 0xcbf29ce484222325ull ^ static_cast<uint32_t>(dir);
  for (const char* p = name; *p != '\0'; ++p) {
    h ^= static_cast<unsigned char>(*p);
    h *= 0x100000001b3ull;
  }
  return static_cast<size_t>(h ^ (h >> 29)) & (kTempsPerChunk - 1);
}

// ---- The terminal of an open prompt -------------------------------------------

std::atomic<int> g_terminal_fd{-1};
struct termios g_terminal_mode;

// ---- The handler ----------------------------------------------------------------

std::atomic<int> g_caught{0};
std::atomic<bool> g_installed{false};
// Set on the thread that runs the handler, so that a cleanup removing a slot
// there does not wait for an end that only its own return brings.
thread_local bool t_handling = false;

void restore_terminal() {
  const int fd = g_terminal_fd.load(std::memory_order_acquire);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_terminal_mode);
}

// Removes a temporary only while its name still names the file created
// there: another file put in its place is never touched.
void remove_temps() {
  for (temp_chunk* c = &g_temps; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (temp_entry& e : c->entries) {
      if (e.state.load(std::memory_order_acquire) != kLive) continue;
      struct stat st;
      if (fstatat(e.dir, e.name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (st.st_dev != e.dev || st.st_ino != e.ino) continue;
      unlinkat(e.dir, e.name, 0);
    }
  }
}

void run_cleanups() {
  for (cleanup_slot& s : g_cleanups) {
    if (s.state.load(std::memory_order_seq_cst) != kLive) continue;
    if (s.fn != nullptr) s.fn(s.arg);
  }
}

[[noreturn]] void wait_for_the_end() {
  for (;;) pause();
}

void on_signal(int sig) {
  int none = 0;
  // One run for the whole process; a signal on another thread (or the
  // other signal) waits here until this run ends the process.
  if (!g_caught.compare_exchange_strong(none, sig, std::memory_order_seq_cst)) wait_for_the_end();
  t_handling = true;
  restore_terminal();
  remove_temps();
  run_cleanups();

  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  sigaddset(&unblock, sig);
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  raise(sig);
  // Not reached: the default action of both signals ends the process.
  _exit(128 + sig);
}

void install_one(int sig) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) != 0) return;
  if (old.sa_handler == SIG_IGN) return;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  // Both signals stay blocked on the handling thread while it runs.
  sigemptyset(&sa.sa_mask);
  sigaddset(&sa.sa_mask, SIGINT);
  sigaddset(&sa.sa_mask, SIGTERM);
  sa.sa_flags = SA_RESTART;
  sigaction(sig, &sa, nullptr);
}

bool same_entry(const temp_entry& e, int dir, const char* name) {
  return e.dir == dir && std::strcmp(e.name, name) == 0;
}

}  // namespace

void kolm_signals_install(void) {
  if (g_installed.exchange(true)) return;
  install_one(SIGINT);
  install_one(SIGTERM);
}

int kolm_signal_caught(void) { return g_caught.load(std::memory_order_seq_cst); }

int kolm_signal_add_cleanup(void (*fn)(void* arg), void* arg) {
  if (fn == nullptr) return -1;
  for (int k = 0; k < kCleanupSlots; ++k) {
    int expected = kFree;
    if (!g_cleanups[k].state.compare_exchange_strong(expected, kFilling)) continue;
    g_cleanups[k].fn = fn;
    g_cleanups[k].arg = arg;
    g_cleanups[k].state.store(kLive, std::memory_order_seq_cst);
    return k;
  }
  return -1;
}

void kolm_signal_remove_cleanup(int slot) {
  if (slot < 0 || slot >= kCleanupSlots) return;
  g_cleanups[slot].state.store(kFree, std::memory_order_seq_cst);
  // A handler that started before the store may be running fn on another
  // thread right now; it ends the process, so waiting for it is waiting for
  // that end. (On this thread the handler would not have returned here.)
  if (g_caught.load(std::memory_order_seq_cst) != 0 && !t_handling) wait_for_the_end();
}

namespace kolm_posix {

void track_temp(int dir, const char* name, int file) {
  const size_t len = std::strlen(name);
  if (len > kTempNameMax) return;
  struct stat st;
  if (fstat(file, &st) != 0) return;
  const size_t start = first_slot(dir, name);
  for (temp_chunk* c = &g_temps;;) {
    for (size_t k = 0; k < kProbes; ++k) {
      temp_entry& e = c->entries[(start + k) & (kTempsPerChunk - 1)];
      if (e.state.load(std::memory_order_relaxed) != kFree) continue;
      int expected = kFree;
      if (!e.state.compare_exchange_strong(expected, kFilling)) continue;
      e.dir = dir;
      e.dev = st.st_dev;
      e.ino = st.st_ino;
      std::memcpy(e.name, name, len + 1);
      e.state.store(kLive, std::memory_order_release);
      return;
    }
    temp_chunk* next = c->next.load(std::memory_order_acquire);
    if (next == nullptr) {
      temp_chunk* fresh = new (std::nothrow) temp_chunk;
      if (fresh == nullptr) return;
      if (c->next.compare_exchange_strong(next, fresh, std::memory_order_acq_rel)) {
        next = fresh;
      } else {
        delete fresh;  // another thread linked one first: use that
      }
    }
    c = next;
  }
}

void untrack_temp(int dir, const char* name) {
  const size_t start = first_slot(dir, name);
  for (temp_chunk* c = &g_temps; c != nullptr; c = c->next.load(std::memory_order_acquire)) {
    for (size_t k = 0; k < kProbes; ++k) {
      temp_entry& e = c->entries[(start + k) & (kTempsPerChunk - 1)];
      if (e.state.load(std::memory_order_acquire) != kLive || !same_entry(e, dir, name)) continue;
      int expected = kLive;
      if (e.state.compare_exchange_strong(expected, kFree)) return;
    }
  }
}

void remember_terminal_mode(int fd, const struct termios* mode) {
  g_terminal_fd.store(-1, std::memory_order_release);
  g_terminal_mode = *mode;
  g_terminal_fd.store(fd, std::memory_order_release);
}

void forget_terminal_mode(void) { g_terminal_fd.store(-1, std::memory_order_release); }

}  // namespace kolm_posix
