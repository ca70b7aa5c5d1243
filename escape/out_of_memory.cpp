#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

// Running out of dynamic storage ends the run through std::terminate. The
// runtime's own message names std::bad_alloc when it could still throw one;
// when even the exception could not be allocated, it terminates with no
// exception active and its message says nothing of memory. Nothing else in
// this program ends in std::terminate, so that case is named here, and the
// runtime's handler keeps every other.
[[noreturn]] void terminateNamingExhaustedMemory();

const std::terminate_handler runtimeHandler =
    std::set_terminate(terminateNamingExhaustedMemory);

void terminateNamingExhaustedMemory() {
  if (std::current_exception() == nullptr) {
    std::fputs(
        "terminate called after dynamic storage ran out: there was no room "
        "left even to throw std::bad_alloc\n",
        stderr);
    std::abort();
  }
  runtimeHandler();
  std::abort();
}

}  // namespace
