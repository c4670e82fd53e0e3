// A value of its own per thread in a library loaded with dlopen(), as a
// sound server's client library or a plug-in has: the C library gives each
// thread its copy in a small block from malloc() on the thread's first use.
thread_local void* slot = nullptr;

extern "C" void** probeThreadSlot() { return &slot; }
