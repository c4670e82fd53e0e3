// Each fuzz target's own defaults: the longest input its format allows and
// the dictionary of its tokens. They go in front of the command line, where
// libFuzzer reads them, so a flag the user gives still wins.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// AddressSanitizer's defaults suit a long-lived program: a 256 MB quarantine
// and 30-frame allocation stacks. Fuzz inputs are independent and each frees
// far less than 16 MB, so the smaller quarantine still catches a use after
// free within an input; fewer pages cycle through it and each malloc records
// a shorter stack (about 1.5-2x the inputs per second on the pair reply
// target). The trade: allocation and free stacks in a report stop at 5
// frames; replaying the input (the corpus test, or a plain rerun with
// ASAN_OPTIONS=malloc_context_size=30) gives them whole.
// Freed memory is also kept instead of handed back to the system every few
// seconds: each hand-back (madvise) flushes every core's TLB and the
// next inputs fault the pages in again, a tenth or more of a short input's
// time; the process stays at the size it has reached, and nothing is caught
// less.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=16:malloc_context_size=5:allocator_release_to_os_interval_ms=-1";
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    static std::vector<std::string> defaults;
#ifdef MIROLA_FUZZ_MAX_LEN
    defaults.push_back("-max_len=" + std::to_string(MIROLA_FUZZ_MAX_LEN));
#endif
#ifdef MIROLA_FUZZ_DICT
    defaults.push_back(std::string("-dict=") + MIROLA_FUZZ_DICT);
#endif
    static std::vector<char*> args;
    args.push_back((*argv)[0]);
    for (auto& d : defaults) args.push_back(d.data());
    for (int i = 1; i < *argc; ++i) args.push_back((*argv)[i]);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}
