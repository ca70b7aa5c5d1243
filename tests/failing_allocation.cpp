// Replaces the global allocation functions so that a test can make the Nth
// allocation of a run fail, as it would when dynamic storage runs out. The
// number comes from FAIL_ALLOCATION; without it nothing fails. With
// FAIL_ALLOCATION_NO_ROOM_TO_THROW set, the failure goes the way it does when
// memory is refused from start-up on: there is no room even for the
// std::bad_alloc, and the runtime calls std::terminate with no exception.
#include <cstdlib>
#include <exception>
#include <new>

namespace {

long allocationToFail() {
  static const long number = [] {
    const char* text = std::getenv("FAIL_ALLOCATION");
    return text ? std::atol(text) : 0L;
  }();
  return number;
}

bool noRoomToThrow() {
  static const bool set = std::getenv("FAIL_ALLOCATION_NO_ROOM_TO_THROW");
  return set;
}

long allocationsSoFar = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (++allocationsSoFar == allocationToFail()) {
    if (noRoomToThrow()) {
      std::terminate();
    }
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
