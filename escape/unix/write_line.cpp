#include "write_line.hpp"

#include <unistd.h>
#include <csignal>

namespace {

// Two failed writes also raise a signal whose default action kills the
// process: a reader that has gone away (SIGPIPE) and a file-size limit
// crossed (SIGXFSZ). Ignored, they leave write to fail with EPIPE or EFBIG
// like any other failure, which costs the line and nothing more.
bool ignoreSignalsOfFailedWrites() {
  const bool pipeIgnored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  const bool fileSizeIgnored = std::signal(SIGXFSZ, SIG_IGN) != SIG_ERR;
  return pipeIgnored && fileSizeIgnored;
}

}  // namespace

void writeLine(std::string_view line) {
  [[maybe_unused]] static const bool signalsIgnored =
      ignoreSignalsOfFailedWrites();

  // A failed or short write is not retried: whatever did not arrive is lost.
  // write() is marked warn_unused_result; what it returns is of no use here.
  [[maybe_unused]] const ssize_t written =
      ::write(STDOUT_FILENO, line.data(), line.size());
}
