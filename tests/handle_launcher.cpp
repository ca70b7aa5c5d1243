// Starts the Windows program with one kind of handle as its standard output,
// the way a parent process may hand it one, and reports what arrived.
// Usage: handle_launcher KIND PROGRAM.exe FOLDER
// Writes to FOLDER\answer "exit N" on a line of its own, then the bytes that
// arrived: those of the file or pipe, or, for a console, the text of the
// first three rows of the screen buffer it was given, as UTF-8; for a handle
// that keeps nothing (NUL, an invalid or a closed handle) only the status.
// The program's standard error goes to a pipe of its own, and what reached
// it to FOLDER\errors-of-program. The console kinds need the launcher to run
// in a console of its own.
#include <cstdio>
#include <map>
#include <string>

#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace {

SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};

std::wstring wide(const char* text) {
  const int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
  result.resize(static_cast<std::size_t>(size - 1));
  return result;
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "handle_launcher: %s failed (error %lu)\n", what,
               GetLastError());
  std::exit(2);
}

std::string readFile(const std::wstring& path) {
  HANDLE in = CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (in == INVALID_HANDLE_VALUE) fail("opening the file to read it back");
  std::string bytes;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(in, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    bytes.append(buffer, got);
  }
  CloseHandle(in);
  return bytes;
}

// Everything that reached a pipe, read on a thread of its own while the
// program runs, so that a full pipe never stalls it.
struct PipeReader {
  HANDLE pipe;
  bool overlapped;
  std::string bytes;
};

DWORD WINAPI readPipe(void* argument) {
  auto* reader = static_cast<PipeReader*>(argument);
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    BOOL done;
    if (reader->overlapped) {
      OVERLAPPED at{};
      at.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      done = ReadFile(reader->pipe, buffer, sizeof buffer, &got, &at);
      if (!done && GetLastError() == ERROR_IO_PENDING) {
        done = GetOverlappedResult(reader->pipe, &at, &got, TRUE);
      }
      CloseHandle(at.hEvent);
    } else {
      done = ReadFile(reader->pipe, buffer, sizeof buffer, &got, nullptr);
    }
    if (!done) return 0;
    reader->bytes.append(buffer, got);
  }
}

// The first three rows of a console screen buffer, as UTF-8 lines.
std::string consoleRows(HANDLE screen) {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(screen, &info)) fail("measuring the console");
  const auto width = static_cast<std::size_t>(info.dwSize.X);
  std::string text;
  for (SHORT row = 0; row < 3; ++row) {
    std::wstring cells(width, L' ');
    DWORD got = 0;
    if (!ReadConsoleOutputCharacterW(screen, cells.data(),
                                     static_cast<DWORD>(width), COORD{0, row},
                                     &got)) {
      fail("reading the console back");
    }
    std::wstring line = cells.substr(0, got);
    line.erase(line.find_last_not_of(L' ') + 1);
    line += L'\n';
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.data(),
                                         static_cast<int>(line.size()), nullptr,
                                         0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.data(), static_cast<int>(line.size()),
                        utf8.data(), size, nullptr, nullptr);
    text += utf8;
  }
  return text;
}

// What the program wrote to its standard error, read while it runs.
PipeReader programErrors{nullptr, false, {}};

void writeFile(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  if (file == INVALID_HANDLE_VALUE ||
      !WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                 nullptr)) {
    fail("writing the answer");
  }
  CloseHandle(file);
}

DWORD run(const std::wstring& program, HANDLE out) {
  HANDLE errors = nullptr;
  if (!CreatePipe(&programErrors.pipe, &errors, &inheritable, 0) ||
      !SetHandleInformation(programErrors.pipe, HANDLE_FLAG_INHERIT, 0)) {
    fail("making the pipe for standard error");
  }
  HANDLE reader =
      CreateThread(nullptr, 0, readPipe, &programErrors, 0, nullptr);
  STARTUPINFOW start{};
  start.cb = sizeof start;
  start.dwFlags = STARTF_USESTDHANDLES;
  start.hStdInput = INVALID_HANDLE_VALUE;
  start.hStdOutput = out;
  start.hStdError = errors;
  PROCESS_INFORMATION process{};
  std::wstring commandLine = L"\"" + program + L"\"";
  if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr,
                      TRUE, 0, nullptr, nullptr, &start, &process)) {
    fail("starting the program");
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  CloseHandle(errors);
  WaitForSingleObject(reader, INFINITE);
  CloseHandle(reader);
  CloseHandle(programErrors.pipe);
  return status;
}

struct FileKind {
  DWORD access;
  DWORD flags;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: handle_launcher KIND PROGRAM.exe FOLDER\n", stderr);
    return 2;
  }
  const std::string kind = argv[1];
  const std::wstring program = wide(argv[2]);
  const std::wstring path = wide(argv[3]) + L"\\out";
  const std::map<std::string, FileKind> files{
      {"file", {GENERIC_WRITE, FILE_ATTRIBUTE_NORMAL}},
      {"file-overlapped", {GENERIC_WRITE, FILE_FLAG_OVERLAPPED}},
      {"file-append", {FILE_APPEND_DATA | SYNCHRONIZE, FILE_ATTRIBUTE_NORMAL}},
      {"file-append-overlapped", {FILE_APPEND_DATA, FILE_FLAG_OVERLAPPED}},
      {"file-read-only", {GENERIC_READ, FILE_ATTRIBUTE_NORMAL}},
  };

  DWORD status = 0;
  std::string arrived;
  if (const auto file = files.find(kind); file != files.end()) {
    // Each file starts with a line of its own, which must stay.
    HANDLE make = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    if (make == INVALID_HANDLE_VALUE ||
        !WriteFile(make, "kept\n", 5, &written, nullptr)) {
      fail("making the file");
    }
    CloseHandle(make);
    HANDLE out = CreateFileW(path.c_str(), file->second.access,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, file->second.flags, nullptr);
    if (out == INVALID_HANDLE_VALUE) fail("opening the file");
    // As a shell's ">>" would: the writes go after the earlier line. An
    // overlapped handle has no position of its own.
    if (!(file->second.flags & FILE_FLAG_OVERLAPPED)) {
      SetFilePointer(out, 0, nullptr, FILE_END);
    }
    status = run(program, out);
    CloseHandle(out);
    arrived = readFile(path);
  } else if (kind == "pipe" || kind == "pipe-overlapped") {
    PipeReader reader{nullptr, kind == "pipe-overlapped", {}};
    HANDLE out = nullptr;
    if (reader.overlapped) {
      const std::wstring name = L"\\\\.\\pipe\\reference_transfer_" +
                                std::to_wstring(GetCurrentProcessId());
      reader.pipe = CreateNamedPipeW(
          name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
          PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
      if (reader.pipe == INVALID_HANDLE_VALUE) fail("making the pipe");
      out = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inheritable,
                        OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
      if (out == INVALID_HANDLE_VALUE) fail("opening the pipe");
    } else if (!CreatePipe(&reader.pipe, &out, &inheritable, 0) ||
               !SetHandleInformation(reader.pipe, HANDLE_FLAG_INHERIT, 0)) {
      fail("making the pipe");
    }
    HANDLE thread = CreateThread(nullptr, 0, readPipe, &reader, 0, nullptr);
    status = run(program, out);
    CloseHandle(out);
    WaitForSingleObject(thread, INFINITE);
    arrived = reader.bytes;
  } else if (kind == "nul") {
    HANDLE out = CreateFileW(L"NUL", GENERIC_WRITE, 0, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE) fail("opening NUL");
    status = run(program, out);
  } else if (kind == "invalid") {
    status = run(program, INVALID_HANDLE_VALUE);
  } else if (kind == "closed") {
    HANDLE out = CreateFileW(L"NUL", GENERIC_WRITE, 0, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
    CloseHandle(out);
    status = run(program, out);
  } else if (kind.rfind("console", 0) == 0) {
    // A fresh screen buffer of the launcher's console, handed on with read
    // and write access, or with only one of them.
    HANDLE screen = CreateConsoleScreenBuffer(
        GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (screen == INVALID_HANDLE_VALUE) fail("making a screen buffer");
    const DWORD access = kind == "console-write-only" ? GENERIC_WRITE
                         : kind == "console-read-only"
                             ? GENERIC_READ
                             : GENERIC_READ | GENERIC_WRITE;
    HANDLE out = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), screen, GetCurrentProcess(), &out,
                         access, TRUE, 0)) {
      fail("handing on the screen buffer");
    }
    status = run(program, out);
    CloseHandle(out);
    arrived = consoleRows(screen);
  } else {
    std::fprintf(stderr, "handle_launcher: unknown kind %s\n", kind.c_str());
    return 2;
  }
  // The errors first: the answer's presence tells that both are there.
  writeFile(wide(argv[3]) + L"\\errors-of-program", programErrors.bytes);
  writeFile(wide(argv[3]) + L"\\answer",
            "exit " + std::to_string(status) + "\n" + arrived);
  return 0;
}
