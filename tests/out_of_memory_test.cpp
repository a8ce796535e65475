// Running out of memory, forced: this program's allocations can be made to
// fail one by one, counted from a chosen moment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "Versionutil.h"

namespace {

// Counts the allocations while counting; fails the one numbered
// gFailAt (from 0) while failing.
bool gCounting = false;
long gAllocations = 0;
long gFailAt = -1;

void* Allocate(std::size_t size) {
  if (gCounting && gAllocations++ == gFailAt) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

// The allocations that `call` makes; with `failAt`, the one of that number
// fails.
template <class Call>
long CountAllocations(Call call, long failAt = -1) {
  gAllocations = 0;
  gFailAt = failAt;
  gCounting = true;
  try {
    call();
  } catch (...) {
    gCounting = false;
    throw;
  }
  gCounting = false;
  return gAllocations;
}

// A component longer than a short text's own room, so that filtering it
// allocates.
const String kLongComponent = "5.0.00000000000000000000000000000388";

TEST(CompareVersions, RunningOutOfMemoryWhileComparingComponentsGivesOne) {
  int result = 0;
  const long allocations =
      CountAllocations([&] { result = CompareVersions(kLongComponent, "5.0.388"); });
  ASSERT_EQ(result, 0);
  ASSERT_GT(allocations, 0);
  // The last allocation is the filtering of the long component, inside the
  // stage where a failure gives 1.
  CountAllocations([&] { result = CompareVersions(kLongComponent, "5.0.388"); }, allocations - 1);
  EXPECT_EQ(result, 1);
}

TEST(CompareVersions, RunningOutOfMemoryWhileSplittingPassesToTheCaller) {
  // The first allocation is the first list's.
  EXPECT_THROW(CountAllocations([] { CompareVersions(kLongComponent, "5.0.388"); }, 0),
               std::bad_alloc);
}

}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
