// Replaces the global allocation functions so that a test can make the Nth
// allocation of a run fail, as it would when dynamic storage runs out. The
// number comes from FAIL_ALLOCATION; without it nothing fails.
#include <cstdlib>
#include <new>

namespace {

long allocationToFail() {
  static const long number = [] {
    const char* text = std::getenv("FAIL_ALLOCATION");
    return text ? std::atol(text) : 0L;
  }();
  return number;
}

long allocationsSoFar = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (++allocationsSoFar == allocationToFail()) {
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
