/*
 * Makes synthetic pictures and sound, encodes them into real movie files, and reads such files
 * back through ffprobe. writePart feeds patternNV12 pictures and matching tone blocks to a writer
 * at 30 pictures a second, waits for it to finish, and reports whether it completed. probe starts
 * ffprobe through run and turns the text into a map a test can look up by key. The picture and
 * sound helpers keep no state between calls: a result depends on the arguments alone and shares
 * ownership of its own buffer.
 */
#pragma once
// Real pictures, sound and ffprobe for the take tests: a test pattern, a tone,
// a program run with its output read back.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Platform/MediaWriter/MediaWriter.h"

extern char** environ;

namespace mirola::test {

// BGRA bars whose position moves with `index`, so every picture differs.
inline VideoFrame patternFrame(int width, int height, int index) {
    auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = pixels->data() + (size_t(y) * size_t(width) + size_t(x)) * 4;
            // Bars are 40 pixels wide and shift by 8 pixels per index. At x = 0, index 5 gives (0
            // + 40) / 40 % 4 = 1, so full green stands where index 0 had full blue.
            const int bar = ((x + index * 8) / 40) % 4;
            p[0] = bar == 0 ? 255 : 30;
            p[1] = bar == 1 ? 255 : 60;
            p[2] = bar == 2 ? 255 : uint8_t(y * 255 / height);
            p[3] = 255;
        }
    }
    VideoFrame f;
    f.layout = PictureLayout::bgra;
    f.width = width;
    f.height = height;
    f.planes[0] = pixels->data();
    f.strides[0] = width * 4;
    // planes[0] is a bare pointer into this buffer, so the frame must hold a share of it or the
    // pixels would be freed on return.
    f.keep = pixels;
    return f;
}

// NV12 grey with a moving light band.
inline VideoFrame patternNV12(int width, int height, int index) {
    // Filling with 128 leaves the chroma neutral, so only the luma bytes are written below. Chroma
    // adds half as many bytes again as luma, which is the 3 / 2.
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(width) * size_t(height) * 3 / 2, 128);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            (*bytes)[size_t(y) * size_t(width) + size_t(x)] = uint8_t(((x + index * 8) / 32) % 2 ? 200 : 60);
    VideoFrame f;
    f.layout = PictureLayout::nv12;
    f.width = width;
    f.height = height;
    f.planes[0] = bytes->data();
    f.planes[1] = bytes->data() + size_t(width) * size_t(height);
    f.strides[0] = f.strides[1] = width;
    f.keep = bytes;
    return f;
}

// `frames` samples of a 440 Hz tone starting at sample `first`, 48 kHz mono.
inline SoundBlock tone(int64_t first, int frames) {
    auto samples = std::make_shared<std::vector<float>>(size_t(frames));
    // The phase comes from the absolute sample number, so consecutive blocks, such as samples 0 to
    // 1599 and 1600 to 3199, continue one wave without a jump.
    for (int i = 0; i < frames; ++i)
        (*samples)[size_t(i)] = 0.3f * float(std::sin(2 * M_PI * 440.0 * double(first + i) / 48000.0));
    return SoundBlock{samples, 48000, 1};
}

struct RunResult {
    // Stays -1 when the pipe or the program could not be started.
    int status = -1;
    std::string out;
};

// Runs a program from its argument vector (no shell) and reads its output.
inline RunResult run(const std::vector<std::string>& argv) {
    int pipeFds[2];
    // Close-on-exec keeps both pipe ends out of the child; the copy that adddup2 makes on
    // descriptor 1 is the one that survives the exec. Standard error is not redirected.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    RunResult result;
    char buffer[4096];
    // The output is read to its end before waitpid, since a child that fills the pipe would
    // otherwise block while the parent waits for it. The end is seen only because the parent has
    // closed its own write end.
    ssize_t n;
    while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, size_t(n));
    ::close(pipeFds[0]);
    if (rc != 0) return result;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A program ended by a signal has no exit code and is reported as 128.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return result;
}

// ffprobe's key=value lines of one section, "stream" entries numbered by
// index: "stream0.codec_name", "format.duration", "format.TAG:creation_time".
inline std::map<std::string, std::string> probe(const std::string& path) {
    const auto result = run({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of",
                             "flat=s=.", path});
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at < result.out.size()) {
        size_t end = result.out.find('\n', at);
        if (end == std::string::npos) end = result.out.size();
        const std::string line = result.out.substr(at, end - at);
        at = end + 1;
        // Splitting at the first equals sign keeps values that contain one whole.
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq);
        std::string value = line.substr(eq + 1);
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // "streams.stream.0.codec_name" → "stream0.codec_name"
        if (key.rfind("streams.stream.", 0) == 0) {
            // 15 is the length of "streams.stream.", so the search starts at the index. For
            // "streams.stream.12.width" the dot is at 17 and the key becomes "stream12.width".
            const size_t dot = key.find('.', 15);
            key = "stream" + key.substr(15, dot - 15) + key.substr(dot);
        }
        out[key] = value;
    }
    return out;
}

}  // namespace mirola::test

#include <atomic>
#include <chrono>
#include <thread>

#include "Platform/MediaWriter/FFmpegMediaWriter.h"

namespace mirola::test {

// One part as the take writer leaves it: `seconds` of pictures from 0 and a
// tone from `soundFrom`. False when the sink refused.
inline bool writePart(const std::string& path, int width, int height, double seconds, double soundFrom = 0,
                      const std::string& creationDate = "2026-12-14T21:45:30Z") {
    MediaWriterSettings s;
    s.container = path.size() > 4 && (path.substr(path.size() - 4) == ".mov" || path.substr(path.size() - 4) == ".MOV")
                      ? MediaContainer::mov
                      : MediaContainer::mp4;
    s.metadata = {{std::string(mediameta::creationDate), creationDate}};
    s.encode = VideoEncodeSettings{width, height, PictureLayout::nv12, 2'000'000, 30, 2.0};
    s.sound = SoundSettings{48000, 1, 128'000};
    FFmpegWriterTuning tuning;
    // The loop below appends all pictures and sound without waiting for the encoder, so the queues
    // get limits far above what a short part needs.
    tuning.maxPendingVideo = 100000;
    tuning.maxPendingSound = 100000;
    auto made = makeFFmpegWriter(path, s, tuning);
    if (!made.writer || !made.writer->startWriting(0)) return false;
    const int pictures = int(std::lround(seconds * 30));
    for (int i = 0; i < pictures; ++i) {
        const double t = i / 30.0;
        made.writer->appendVideo(patternNV12(width, height, i), t);
        // One picture lasts 48000 / 30 = 1600 samples, so block i starts exactly at picture i's
        // time. Blocks before soundFrom are left out, not replaced by silence.
        if (t >= soundFrom) made.writer->appendSound(tone(int64_t(i) * 1600, 1600), t);
    }
    std::atomic<bool> done{false};
    // The callback writes to a local variable, so the function must not return before it has run;
    // the loop below ensures that.
    made.writer->finish([&] { done = true; });
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return made.writer->status() == MediaWriterStatus::completed;
}

}  // namespace mirola::test
