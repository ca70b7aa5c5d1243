#include "write_line.hpp"

#include <unistd.h>
#include <csignal>

namespace {

// Two failed writes also raise a signal whose default action kills the
// process: a reader that has gone away (SIGPIPE) and a file-size limit
// crossed (SIGXFSZ). Ignored, they leave write to fail with EPIPE or EFBIG
// like any other failure, which costs the line and nothing more.
// std::signal fails only for a signal number that does not exist, so what it
// returns is not looked at.
void ignoreSignalsOfFailedWrites() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

}  // namespace

void writeLine(std::string_view line) {
  [[maybe_unused]] static const bool signalsIgnored = [] {
    ignoreSignalsOfFailedWrites();
    return true;
  }();

  // A failed or short write is not retried: whatever did not arrive is lost.
  // write() is marked warn_unused_result; what it returns is of no use here.
  [[maybe_unused]] const ssize_t written =
      ::write(STDOUT_FILENO, line.data(), line.size());
}
