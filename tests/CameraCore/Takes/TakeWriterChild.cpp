// Writes a take file until it is killed: the crash half of the repair test.
// Arguments: the first part's path. Prints "writing" once the part has opened.
#include <chrono>
#include <cstdio>
#include <thread>

#include "CameraCore/Takes/TakeWriter.h"
#include "Platform/Clock/Clock.h"
#include "Platform/MediaWriter/FFmpegMediaWriter.h"
#include "tests/CameraCore/Takes/TakeFixtures.h"

int main(int argc, char** argv) {
    using namespace mirola;
    if (argc < 2) return 2;
    TakeWriter::Config config;
    config.firstPart = argv[1];
    config.settings = TakeSettings::camera();
    FFmpegWriterTuning tuning;
    tuning.maxPendingVideo = 64;
    tuning.maxPendingSound = 512;
    config.factory = ffmpegWriterFactory(tuning);
    auto made = TakeWriter::make(config);
    if (!made.writer) return 3;
    std::vector<VideoFrame> frames;
    for (int i = 0; i < 8; ++i) frames.push_back(test::patternFrame(320, 180, i));
    const double t0 = clocks::uptime();
    // Media time runs four times faster than the wall clock, so whole
    // fragments pile up quickly.
    for (int i = 0; i < 30 * 600; ++i) {
        const double t = t0 + i / 30.0;
        made.writer->appendSound(test::tone(int64_t(i) * 1600, 1600), t);
        made.writer->appendVideo(frames[size_t(i) % frames.size()], t);
        if (i == 1) {
            std::puts("writing");
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(8333));
    }
    return 0;
}
