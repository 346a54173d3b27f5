// Ctrl+C, Ctrl+Break and a closed console window: the console control
// handler undoes what an interrupted run would leave behind (a console
// without echo, named temporary files, whatever the registered cleanups
// remove) and then ends the process with the status Windows gives a process
// ended by Ctrl+C.
//
// The handler runs on a thread of its own that the system starts, so it may
// take the same locks as the code it interrupts; it never waits on a lock
// held across a call that could block.
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "kolm/signals.h"
#include "win_internal.h"

namespace {

constexpr int kCleanupSlots = 32;

struct cleanup_slot {
  void (*fn)(void*) = nullptr;
  void* arg = nullptr;
  bool live = false;
};

// One tracked temporary: its own handle (a duplicate, with delete access)
// and the file's identity, by which any other handle of it finds the entry.
struct temp_entry {
  HANDLE handle;
  uint64_t volume;
  uint64_t index;
  temp_entry* next;
};

std::mutex g_lock;  // guards everything below
cleanup_slot g_cleanups[kCleanupSlots];
temp_entry* g_temps = nullptr;
HANDLE g_console = nullptr;
DWORD g_console_mode = 0;
bool g_console_saved = false;
std::atomic<int> g_caught{0};
std::atomic<bool> g_installed{false};

BOOL WINAPI on_control(DWORD event) {
  int sig = 0;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      sig = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      sig = SIGTERM;
      break;
    default:
      return FALSE;
  }
  int expected = 0;
  if (!g_caught.compare_exchange_strong(expected, sig)) {
    // The first event is being handled and ends the process.
    Sleep(INFINITE);
  }
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_console_saved) SetConsoleMode(g_console, g_console_mode);
  }
  kolm_win::delete_tracked_temps();
  for (int i = 0; i < kCleanupSlots; ++i) {
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (g_cleanups[i].live) {
        fn = g_cleanups[i].fn;
        arg = g_cleanups[i].arg;
      }
    }
    if (fn != nullptr) fn(arg);
  }
  // STATUS_CONTROL_C_EXIT: what a process ended by Ctrl+C reports.
  ExitProcess(0xC000013Au);
  return TRUE;
}

}  // namespace

namespace kolm_win {

void track_temp(HANDLE file) {
  temp_entry* e = static_cast<temp_entry*>(std::malloc(sizeof(temp_entry)));
  if (e == nullptr) return;
  if (!DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(), &e->handle, 0, FALSE,
                       DUPLICATE_SAME_ACCESS) ||
      !file_id_of(file, &e->volume, &e->index, nullptr)) {
    std::free(e);
    return;
  }
  std::lock_guard<std::mutex> hold(g_lock);
  e->next = g_temps;
  g_temps = e;
}

void untrack_temp(HANDLE file) {
  uint64_t volume = 0, index = 0;
  if (!file_id_of(file, &volume, &index, nullptr)) return;
  temp_entry* found = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    for (temp_entry** p = &g_temps; *p != nullptr; p = &(*p)->next) {
      if ((*p)->volume == volume && (*p)->index == index) {
        found = *p;
        *p = found->next;
        break;
      }
    }
  }
  if (found == nullptr) return;
  CloseHandle(found->handle);
  std::free(found);
}

void delete_tracked_temps() {
  std::lock_guard<std::mutex> hold(g_lock);
  for (temp_entry* e = g_temps; e != nullptr; e = e->next) {
    FILE_DISPOSITION_INFO info;
    info.DeleteFile = TRUE;
    SetFileInformationByHandle(e->handle, FileDispositionInfo, &info, sizeof info);
  }
}

void remember_console_mode(HANDLE console, DWORD mode) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_console = console;
  g_console_mode = mode;
  g_console_saved = true;
}

void forget_console_mode() {
  std::lock_guard<std::mutex> hold(g_lock);
  g_console_saved = false;
}

}  // namespace kolm_win

void kolm_signals_install(void) {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return;
  SetConsoleCtrlHandler(on_control, TRUE);
}

int kolm_signal_caught(void) { return g_caught.load(); }

int kolm_signal_add_cleanup(void (*fn)(void* arg), void* arg) {
  if (fn == nullptr) return -1;
  std::lock_guard<std::mutex> hold(g_lock);
  for (int i = 0; i < kCleanupSlots; ++i) {
    if (!g_cleanups[i].live) {
      g_cleanups[i].fn = fn;
      g_cleanups[i].arg = arg;
      g_cleanups[i].live = true;
      return i;
    }
  }
  return -1;
}

void kolm_signal_remove_cleanup(int slot) {
  if (slot < 0 || slot >= kCleanupSlots) return;
  // While the handler runs a cleanup, the process is ending: wait for it.
  if (g_caught.load() != 0) Sleep(INFINITE);
  std::lock_guard<std::mutex> hold(g_lock);
  g_cleanups[slot].live = false;
  g_cleanups[slot].fn = nullptr;
  g_cleanups[slot].arg = nullptr;
}
