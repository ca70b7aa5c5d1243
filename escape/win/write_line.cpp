#include "write_line.hpp"

#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

// A console takes UTF-16 through WriteConsoleW and then shows the Chinese
// text whatever its code page; raw UTF-8 bytes would show as mojibake there.
// Fails, writing nothing, when the handle is no console.
bool writeToConsole(HANDLE out, std::string_view line) {
  const int utf8Size = static_cast<int>(line.size());
  const int wideSize =
      MultiByteToWideChar(CP_UTF8, 0, line.data(), utf8Size, nullptr, 0);
  if (wideSize <= 0) {
    return false;
  }
  std::wstring wide(static_cast<std::size_t>(wideSize), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, line.data(), utf8Size, wide.data(), wideSize);
  DWORD written = 0;
  return WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()),
                       &written, nullptr) != FALSE;
}

// A file handle opened for asynchronous (overlapped) I/O has no file position,
// so a write without an OVERLAPPED is refused with ERROR_INVALID_PARAMETER
// before anything is written. Such a handle is written at the end of the
// file, where a shell's redirection would put the line, and the write is
// waited for so that it is whole before the next stage.
void writeAtEndOfFile(HANDLE out, std::string_view line) {
  OVERLAPPED at{};
  at.Offset = at.OffsetHigh = 0xFFFFFFFF;
  at.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (at.hEvent == nullptr) {
    return;
  }
  DWORD written = 0;
  if (WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written,
                &at) ||
      GetLastError() == ERROR_IO_PENDING) {
    GetOverlappedResult(out, &at, &written, TRUE);
  }
  CloseHandle(at.hEvent);
}

}  // namespace

void writeLine(std::string_view line) {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) {
    return;
  }
  // Consoles are character devices that take a console write. Asking for the
  // console mode instead would miss a console handle opened for writing only
  // (> CON), since that query needs read access. NUL is a character device
  // too, but no console: it gets the bytes.
  if (GetFileType(out) == FILE_TYPE_CHAR && writeToConsole(out, line)) {
    return;
  }
  // Files and pipes get the UTF-8 bytes unchanged. A failed or short write
  // is not retried: whatever did not arrive is lost.
  DWORD written = 0;
  if (!WriteFile(out, line.data(), static_cast<DWORD>(line.size()), &written,
                 nullptr) &&
      GetLastError() == ERROR_INVALID_PARAMETER &&
      GetFileType(out) == FILE_TYPE_DISK) {
    writeAtEndOfFile(out, line);
  }
}
