// Loads the thread-slot library (its path the first argument) and has the
// main thread's copy of its slot land 16 bytes into a page, where GCC 12's
// sanitizer runtime, watching those blocks itself, takes the 16 bytes in
// front for an old C library's header and a wild range for the block. The
// main thread still runs at the leak check, which then scans that range.
// The slot holds the only pointer to a block: found there, it is no leak.
// Prints "placed" when the copy landed there.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>

namespace {
// Blocks taken to walk the allocator; kept where the leak check sees them.
void* kept[4096];
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    void* module = ::dlopen(argv[1], RTLD_NOW);
    if (!module) {
        std::fprintf(stderr, "%s\n", ::dlerror());
        return 2;
    }
    auto slotOf = reinterpret_cast<void** (*)()>(::dlsym(module, "probeThreadSlot"));
    if (!slotOf) return 2;
    // Blocks of one size come one after another from the thread's cache: take
    // them until the next one is the one 16 bytes into a page.
    size_t n = 0;
    kept[n++] = std::malloc(sizeof(void*));
    kept[n++] = std::malloc(sizeof(void*));
    const intptr_t stride = reinterpret_cast<intptr_t>(kept[1]) - reinterpret_cast<intptr_t>(kept[0]);
    while (n < std::size(kept) && (reinterpret_cast<intptr_t>(kept[n - 1]) + stride) % 4096 != 16)
        kept[n++] = std::malloc(sizeof(void*));
    void** slot = slotOf();
    *slot = std::malloc(48);
    std::printf("%s\n", reinterpret_cast<uintptr_t>(slot) % 4096 == 16 ? "placed" : "missed");
    std::fflush(stdout);
    return 0;
}
