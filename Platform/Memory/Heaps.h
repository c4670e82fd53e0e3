#pragma once
// How the C library's heaps give freed memory back to the system. Large
// buffers freed now and then (a take's encoders, a picture's planes) would
// otherwise leave each thread's heap holding up to 64 MB free for the rest
// of the process.
#include <cstddef>

namespace mirola::heaps {

// Most a heap keeps free at its top before it gives the rest back.
inline constexpr size_t keptAtTop = size_t(4) << 20;
// Buffers of this size or more get pages of their own, given back when
// freed; smaller ones come from the heaps, as the library's own rule lets
// them once a process has freed large buffers.
inline constexpr size_t ownPagesFrom = size_t(32) << 20;

// Once, at the start of a process, before its threads allocate.
void keepFreeTopsSmall();
// Gives what lies free inside the heaps back to the system (a few
// milliseconds: never on the main thread or one that keeps time).
void giveBackFree();

}  // namespace mirola::heaps
