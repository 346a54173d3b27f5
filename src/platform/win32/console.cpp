// What the progress display needs from the system: whether standard error
// is a console and how wide it is, and the sizes of the inputs ahead.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "kolm/platform.h"
#include "win_internal.h"

int kolm_stderr_terminal_columns(void) {
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (err == nullptr || err == INVALID_HANDLE_VALUE || GetFileType(err) != FILE_TYPE_CHAR ||
      !GetConsoleMode(err, &mode)) {
    return 0;
  }
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (GetConsoleScreenBufferInfo(err, &info)) {
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

int64_t kolm_path_size_hint(const char* path) {
  wchar_t* wide = kolm_win::utf8_to_wide_alloc(path);
  if (wide == nullptr) {
    errno = EINVAL;
    return -1;
  }
  // The attributes of the name itself: a reparse point is not followed.
  WIN32_FILE_ATTRIBUTE_DATA data;
  const BOOL ok = GetFileAttributesExW(wide, GetFileExInfoStandard, &data);
  const DWORD error = GetLastError();
  std::free(wide);
  if (!ok) {
    errno = kolm_win::errno_of_error(error);
    return -1;
  }
  // Only a regular file's bytes are data the writers read.
  if ((data.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
    return 0;
  }
  return static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) |
                              data.nFileSizeLow);
}
