// Linked into every program and test of a sanitizer build (MIROLA_SANITIZE).
// GCC 12's sanitizer runtime watches the blocks the C library gives each
// thread for the thread-local values of a library loaded with dlopen(); one
// that malloc() placed 16 bytes into a page it takes for a block with the
// header of a C library older than 2.25 and reads a wild start and length
// from the 16 bytes in front. When its thread (the main thread, at exit) still
// runs at the leak check, the checker scans that range and faults itself
// ("Tracer caught signal 11 ... LeakSanitizer has encountered a fatal
// error"): the process exits 1 and checks nothing, about one quit of the app
// in forty. Unwatched, the blocks still count: malloc() is called for them
// from the dynamic loader, and the leak checker takes every block the loader
// asked for as reachable and looks inside it. Options given in ASAN_OPTIONS
// still come on top.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
