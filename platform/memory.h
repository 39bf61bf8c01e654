#pragma once
// The process's heap.

namespace xq::platform {

// Gives the heap's free memory back to the system. The C library keeps freed memory for reuse,
// and after large blocks it raises the size below which it keeps it, so the memory of a large
// text read and dropped (a feed page of tens of megabytes) would otherwise stay resident.
// Safe from any thread; costs a walk over the heap's free lists.
void give_back_free_memory();

} // namespace xq::platform
