// The sound server's module list as the leftover clean-up reads it: module
// names and arguments come from the server (any program of the user can load
// modules with any text), so the owner and name parsing must hold on
// anything. Input: lines "name\targument".
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Sources/AppCore/SystemMic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<mirola::AudioModule> modules;
    std::string line;
    uint32_t index = 0;
    while (std::getline(in, line) && modules.size() < 64) {
        const size_t tab = line.find('\t');
        modules.push_back({index++, line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
    const auto gone = mirola::SystemMic::leftovers(modules, 1, [](int pid) { return pid == 2; });
    if (gone.size() > modules.size()) __builtin_trap();
    return 0;
}
