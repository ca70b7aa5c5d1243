#include "write_line.hpp"

#include <unistd.h>
#include <csignal>

void writeLine(std::string_view line) {
  // A reader that has gone away must cost us the line, not the process:
  // with SIGPIPE ignored, write fails with EPIPE instead.
  [[maybe_unused]] static const auto previousAction =
      std::signal(SIGPIPE, SIG_IGN);

  // write() is marked warn_unused_result; what it returns is of no use here.
  [[maybe_unused]] const ssize_t written =
      ::write(STDOUT_FILENO, line.data(), line.size());
}
