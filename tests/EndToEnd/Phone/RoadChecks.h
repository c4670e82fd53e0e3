#pragma once
// What the road tests check at the far end: the phone's test pattern on
// "Mirola Camera" (read by the camera client tool) and its tone on "Mirola
// Mic" (recorded by mirola-mic-record).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/EndToEnd/Phone/PhoneRun.h"
#include "tools/Phone/PhoneMedia.h"
#include "tools/Phone/PhoneRun.h"

#include "tests/Support/ProcessorWait.h"
#include "tests/Support/SocketHelpers.h"

namespace mirola::phonetest {

using test::freePort;

// How much of a stretch's energy lies at `hz` (1 for a pure tone).
inline double toneShare(std::span<const int16_t> samples, double hz) {
    if (samples.empty()) return 0;
    double re = 0, im = 0, energy = 0;
    for (size_t n = 0; n < samples.size(); ++n) {
        const double s = samples[n];
        re += s * std::cos(2 * M_PI * hz * double(n) / 48000);
        im += s * std::sin(2 * M_PI * hz * double(n) / 48000);
        energy += s * s;
    }
    if (energy <= 0) return 0;
    return 2 * (re * re + im * im) / (double(samples.size()) * energy);
}

// "Mirola Camera" shows the phone's test pattern: red in its top left.
inline bool cameraShowsPattern(const std::filesystem::path& home) {
    const std::filesystem::path frames = home / "frames";
    std::filesystem::create_directories(frames);
    for (int attempt = 0; attempt < 20; ++attempt) {
        ToolRun client(home, "client", {MIROLA_CAMERA_CLIENT_PATH, "save", "--camera", "Mirola Camera", "--frames", "1",
                                        "--format", "raw", "--out", frames.string(), "--timeout", "10"},
                       {"MIROLA_HOME=" + home.string()});
        if (client.wait(30) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            continue;
        }
        for (const auto& f : std::filesystem::directory_iterator(frames)) {
            std::ifstream in(f.path(), std::ios::binary);
            std::vector<uint8_t> bgra((std::istreambuf_iterator<char>(in)), {});
            if (bgra.size() != 1920u * 1080u * 4u) continue;
            const size_t at = (108u * 1920u + 192u) * 4u;
            if (bgra[at + 2] > 180 && bgra[at + 1] < 100 && bgra[at] < 100) return true;
        }
    }
    return false;
}

// The share of 0.1 s stretches of a 3 s recording of "Mirola Mic" that carry
// the tone (stretches, so the playout's small rate corrections do not smear
// the measure); -1 when nothing could be recorded. A recording in which the
// tone began late (the phone's sound was still on its way) is made again, a
// few times at most. One that lost the tone once it was there says nothing
// of the road only where the machine held a thread of the road (`road`, and
// the recorder) for longer than a stretch meanwhile (tests/Support/
// ProcessorWait.h), and is made again too; `why` then names the hold.
inline double micCarriesTone(const std::filesystem::path& home, double hz, std::string& why,
                             const std::vector<test::ProcessorWait::Party>& road) {
    const std::filesystem::path wav = home / "mic.wav";
    double share = -1;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        test::ProcessorWait waits(road);
        ToolRun record(home, "record",
                       {MIROLA_MIC_RECORD_PATH, "--plugin", MIROLA_MIC_PLUGIN_PATH, "--seconds", "3", wav.string()},
                       {"MIROLA_HOME=" + home.string()});
        waits.add({record.pid(), "the recorder", 0.1});
        if (record.wait(60) != 0) {
            why = record.all();
            continue;
        }
        const phonetool::WavRead heard = phonetool::readWav(wav.string());
        if (!heard.error.empty()) {
            why = wav.string() + ": " + heard.error;
            continue;
        }
        std::vector<bool> toned;
        for (size_t at = 0; at + 4800 <= heard.samples.size(); at += 4800)
            toned.push_back(toneShare(std::span<const int16_t>(heard.samples).subspan(at, 4800), hz) > 0.8);
        const auto first = std::find(toned.begin(), toned.end(), true);
        share = toned.empty() ? 0 : double(std::count(toned.begin(), toned.end(), true)) / double(toned.size());
        why = "(" + std::to_string(share) + " of recording " + std::to_string(attempt) + ")";
        if (share >= 0.8) return share;
        // Not yet there, or there from some stretch on: still on its way.
        if (first == toned.end() || std::find(first, toned.end(), false) == toned.end()) continue;
        if (const auto held = waits.beyondBearing()) {
            why = "(" + std::to_string(share) + " of recording " + std::to_string(attempt) + ", " + held->told() + ")";
            continue;
        }
        why += " " + waits.told();
        return share;
    }
    return share;
}

}  // namespace mirola::phonetest
