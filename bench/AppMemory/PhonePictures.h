#pragma once
// What the whole-app memory benchmarks share: pictures as a phone camera
// makes them, and a process's figures from /proc.
#include <sys/types.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tests/Support/Jpeg.h"

namespace mirola::benchpictures {

// A figure of /proc/PID/status ("VmRSS:"), in kB.
inline double kbOf(pid_t pid, const char* key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key));
    return 0;
}

// Pictures a phone camera makes: soft light over fine texture, a few of them
// so successive posts differ, each about 250 KB at a phone's quality.
inline void write(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::mt19937 noise(7);
    std::vector<uint8_t> pixels(1920 * 1080 * 4);
    for (int n = 0; n < 6; ++n) {
        for (int y = 0; y < 1080; ++y) {
            for (int x = 0; x < 1920; ++x) {
                uint8_t* p = &pixels[(size_t(y) * 1920 + x) * 4];
                const double light = 0.5 + 0.5 * std::sin((x + 40 * n) / 300.0) * std::cos(y / 220.0);
                for (int c = 0; c < 3; ++c) {
                    const int grain = int(noise() % 23) - 11;
                    p[c] = uint8_t(std::clamp(int(light * (140 + 40 * c)) + grain, 0, 255));
                }
                p[3] = 255;
            }
        }
        const auto jpeg = test::jpegOf(pixels.data(), 1920, 1920 * 4, 1080, TJPF_BGRA, TJSAMP_420, 80);
        std::ofstream(dir / ("picture-" + std::to_string(n) + ".jpg"), std::ios::binary)
            .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
        if (n == 0) std::printf("picture: %zu bytes\n", jpeg.size());
    }
}

}  // namespace mirola::benchpictures
