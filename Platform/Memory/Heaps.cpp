#include "Platform/Memory/Heaps.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace mirola::heaps {

void keepFreeTopsSmall() {
#if defined(__GLIBC__)
    // Setting one of these turns the library's own rule off, which raises
    // both as buffers are freed (the trim up to 64 MB): both are given.
    ::mallopt(M_MMAP_THRESHOLD, int(ownPagesFrom));
    ::mallopt(M_TRIM_THRESHOLD, int(keptAtTop));
#endif
}

void giveBackFree() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace mirola::heaps
