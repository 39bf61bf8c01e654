#pragma once
// The process's heap.

namespace xq::platform {

// Gives the heap's free memory back to the system. The C library keeps freed memory for reuse,
// and after large blocks it raises the size below which it keeps it, so the memory of a large
// text read and dropped (a feed page of tens of megabytes) would otherwise stay resident.
// Safe from any thread; costs a walk over the heap's free lists.
void give_back_free_memory();

// Sets the heap up for a program that runs all night: one heap for every thread (each thread's
// own heap would keep its freed memory apart, and the job threads come and go), and freed
// blocks of 128 KiB or more given back to the system at once instead of kept for reuse. Call
// first thing in main, before any thread starts.
void keep_heap_small();

} // namespace xq::platform
