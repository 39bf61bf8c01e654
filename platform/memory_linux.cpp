#include "platform/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace xq::platform {

void give_back_free_memory()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    // Other C libraries give free memory back on their own.
}

} // namespace xq::platform
