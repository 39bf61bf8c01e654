// The heap as the program sets it up first thing in main (platform::keep_heap_small): threads
// started afterwards share the one heap, and large blocks are mapped on their own (given back
// when freed) whatever larger block was freed before. Each case runs in a process of its own.
#include "platform/memory.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace xq {
namespace {

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

// Kept where the compiler cannot see them unused, so that no allocation is left out.
void* volatile g_kept = nullptr;

// The heaps (arenas) the C library keeps, as malloc_info lists them.
int heap_count()
{
    char* text = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    if (out == nullptr) {
        return -1;
    }
    malloc_info(0, out);
    std::fclose(out);
    const std::string info(text, size);
    std::free(text);
    int count = 0;
    for (size_t at = info.find("<heap nr="); at != std::string::npos; at = info.find("<heap nr=", at + 1)) {
        ++count;
    }
    return count;
}

TEST(HeapSetup, ThreadsStartedAfterItShareOneHeap)
{
    platform::keep_heap_small();
    const int before = heap_count();
    ASSERT_GE(before, 1);
    // All alive at once, each allocating: with a heap per thread each one would need its own.
    constexpr int kThreads = 12;
    std::latch allocated(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            void* block = std::malloc(1000);
            g_kept = block;
            allocated.arrive_and_wait();
            std::free(block);
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(heap_count(), before);
}

TEST(HeapSetup, LargeBlocksAreMappedOnTheirOwnAfterALargerOneIsFreed)
{
    platform::keep_heap_small();
    // Freeing a mapped block of 16 MiB would raise the size from which blocks are mapped to it.
    void* large = std::malloc(16 * 1024 * 1024);
    g_kept = large;
    std::free(large);
    const size_t mapped = mallinfo2().hblks;
    void* block = std::malloc(256 * 1024);
    g_kept = block;
    EXPECT_EQ(mallinfo2().hblks, mapped + 1);
    std::free(block);
}

#else

// The sanitizers bring an allocator of their own: the C library's heap is not the one in use.
TEST(HeapSetup, ThreadsStartedAfterItShareOneHeap)
{
    GTEST_SKIP() << "the heap is set up only with the GNU C library's own allocator";
}

#endif

} // namespace
} // namespace xq
