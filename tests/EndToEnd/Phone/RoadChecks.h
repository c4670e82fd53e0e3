#pragma once
// What the road tests check at the far end: the phone's test pattern on
// "Mirola Camera" (read by the camera client tool) and its tone on "Mirola
// Mic" (recorded by mirola-mic-record).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
// the measure); -1 when nothing could be recorded. A machine busy with the
// whole suite can starve the phone's sender or the player for a while, so it
// records again, a few times at most, until one recording carries the tone.
inline double micCarriesTone(const std::filesystem::path& home, double hz, std::string& why) {
    const std::filesystem::path wav = home / "mic.wav";
    double best = -1;
    for (int attempt = 0; attempt < 5 && best < 0.8; ++attempt) {
        ToolRun record(home, "record",
                       {MIROLA_MIC_RECORD_PATH, "--plugin", MIROLA_MIC_PLUGIN_PATH, "--seconds", "3", wav.string()},
                       {"MIROLA_HOME=" + home.string()});
        if (record.wait(60) != 0) {
            why = record.all();
            continue;
        }
        const phonetool::WavRead heard = phonetool::readWav(wav.string());
        if (!heard.error.empty()) {
            why = wav.string() + ": " + heard.error;
            continue;
        }
        size_t toned = 0, stretches = 0;
        for (size_t at = 0; at + 4800 <= heard.samples.size(); at += 4800, ++stretches)
            toned += toneShare(std::span<const int16_t>(heard.samples).subspan(at, 4800), hz) > 0.8;
        const double share = stretches ? double(toned) / double(stretches) : 0;
        if (share > best) best = share;
        why = "(best share " + std::to_string(best) + " in " + std::to_string(attempt + 1) + " recordings)";
    }
    return best;
}

}  // namespace mirola::phonetest
