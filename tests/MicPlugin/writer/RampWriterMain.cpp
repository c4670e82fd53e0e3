// A stand-in for the app's ring clock in tests: sets the sound ring up with
// the app's writer and appends the test ramp when told, one line at a time.
//   stdin "write N" -> appends N frames, answers "ok <write index>"
//   stdin "exit"    -> quits
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "tests/MicPlugin/RampSignal.h"

int main(int argc, char** argv) {
    uint64_t next = 0;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--start") == 0) next = std::strtoull(argv[i + 1], nullptr, 10);
    }
    mirola::ShmAudio ring(mirola::MicRing::path());
    ring.setup();
    std::printf("ready %d\n", ring.isMapped() ? 1 : 0);
    std::fflush(stdout);
    std::string line;
    std::vector<float> block;
    while (std::getline(std::cin, line)) {
        if (line.rfind("write ", 0) == 0) {
            block.resize(std::strtoul(line.c_str() + 6, nullptr, 10));
            for (auto& v : block) v = mirola::test::rampSample(next++);
            ring.write(block.data(), block.size());
            std::printf("ok %u\n", ring.writeIndex());
        } else if (line == "exit") {
            break;
        } else {
            std::printf("? %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
