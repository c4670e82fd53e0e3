// Each fuzz target's own defaults: the longest input its format allows and
// the dictionary of its tokens. They go in front of the command line, where
// libFuzzer reads them, so a flag the user gives still wins.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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
