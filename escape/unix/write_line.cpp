#include "write_line.hpp"

#include <unistd.h>
#include <csignal>

void writeLine(std::string_view line) {
  // A reader that has gone away must cost us the line, not the process:
  // with SIGPIPE ignored, write fails with EPIPE instead.
  static const bool sigpipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)sigpipeIgnored;

  [[maybe_unused]] const ssize_t written =
      ::write(STDOUT_FILENO, line.data(), line.size());
}
