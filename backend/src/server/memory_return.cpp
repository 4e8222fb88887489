#include "server/memory_return.h"

#include <malloc.h>

void returnFreedMemory()
{
    // A sanitizer's allocator keeps a heap of its own, so glibc's is never set up; its first
    // trim then sets it up unguarded, and two first trims at once read a heap half made. There
    // is nothing of glibc's to give back there anyway.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    malloc_trim(0);
#endif
}
