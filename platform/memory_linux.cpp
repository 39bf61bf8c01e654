#include "platform/memory.h"

// The C library's headers say which C library it is (__GLIBC__): one of them comes before the
// test, or the test is always false and the heap keeps its default settings.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Under AddressSanitizer or ThreadSanitizer the sanitizer's allocator serves every allocation,
// and the C library's own heap is never set up: trimming it reads its empty bins and crashes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define XQ_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define XQ_SANITIZER_HEAP 1
#endif
#endif

namespace xq::platform {

void give_back_free_memory()
{
#if defined(__GLIBC__) && !defined(XQ_SANITIZER_HEAP)
    malloc_trim(0);
#endif
    // Other C libraries give free memory back on their own.
}

void keep_heap_small()
{
#if defined(__GLIBC__)
    constexpr int kGiveBackFrom = 128 * 1024;
    mallopt(M_ARENA_MAX, 1);
    // Fixed values: the C library otherwise raises both after every large block it frees.
    mallopt(M_TRIM_THRESHOLD, kGiveBackFrom);
    mallopt(M_MMAP_THRESHOLD, kGiveBackFrom);
#endif
}

} // namespace xq::platform
