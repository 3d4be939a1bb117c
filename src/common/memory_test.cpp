#include "common/memory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The process's resident set in bytes.
std::size_t Resident() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0;
  unsigned long resident = 0;
  const int n = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) : 0;
}

// Chunks freed in the middle of the heap, below one still in use, are not
// given back by the release itself (only a free end of the heap is): the
// case of a start's or a cycle's allocations that a longer-lived one
// followed. What is still allocated, before and after them, keeps its
// bytes.
TEST(ReturnFreeMemoryTest, GivesBackFreedChunksAndKeepsWhatIsAllocated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocator keeps its own free memory: there the release
  // gives back what it may, and must still keep what is allocated.
  constexpr bool kGivesBack = false;
#else
  constexpr bool kGivesBack = true;
#endif
  constexpr std::size_t kChunk = 2048;  // below the size that is mapped apart
  constexpr std::size_t kChunks = 8192;  // 16 MiB
  const auto fill = [](char* p, std::size_t n, char c) { std::memset(p, c, n); };
  std::unique_ptr<char[]> before(new char[kChunk]);
  fill(before.get(), kChunk, 'b');
  std::vector<std::unique_ptr<char[]>> chunks;
  chunks.reserve(kChunks);
  for (std::size_t i = 0; i < kChunks; ++i) {
    chunks.emplace_back(new char[kChunk]);
    fill(chunks.back().get(), kChunk, 'x');
  }
  std::unique_ptr<char[]> after(new char[kChunk]);
  fill(after.get(), kChunk, 'a');
  chunks.clear();
  const std::size_t held = Resident();

  common::ReturnFreeMemory();

  const std::size_t left = Resident();
  ASSERT_GT(held, 0U);
  if (kGivesBack) {
    EXPECT_LT(left + kChunk * kChunks / 2, held) << "held " << held << " bytes, " << left << " after the release";
  }
  for (std::size_t i = 0; i < kChunk; ++i) {
    ASSERT_EQ(before[i], 'b') << i;
    ASSERT_EQ(after[i], 'a') << i;
  }
}

}  // namespace
