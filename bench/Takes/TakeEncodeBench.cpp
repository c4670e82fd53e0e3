// Encode cost of take files: one 1080p30 program stream (BGRA in) and one
// 1080p30 camera copy (NV12 in) as a fraction of a core, per x264 preset;
// then how many copies plus a program stay real time on two cores.
// Usage: bench_take_encode [seconds of media, default 4] [preset ...]; a
// preset with "+avx512" lets x264 use its AVX-512 code (off in takes).
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "CameraCore/Takes/TakeSettings.h"
#include "Platform/MediaWriter/FFmpegMediaWriter.h"
#include "bench/Support/Usage.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {

// Both sizes must stay even: NV12 holds one chroma pair for each two by two pixels, and the
// buffers below are sized on that.
constexpr int W = 1920, H = 1080, fps = 30;

// User and system time of the whole process, so the encoders' own threads are counted and the
// result can grow faster than the wall clock: two busy threads add 2 s each second.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
// A steady clock, so setting the system time cannot disturb the pacing. Only differences between
// two readings mean anything.
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Camera-like pictures: a textured scene that pans, so motion search works.
struct Scene {
    std::vector<uint8_t> luma;  // (W + 256) x (H + 64)
    Scene() : luma(size_t(W + 256) * (H + 64)) {
        // The fixed seed gives the same texture on each run, so figures from different runs
        // compare the same pictures. The values stay between 56 and 199, so the cast to a byte
        // never wraps.
        std::mt19937 rng(7);
        for (size_t y = 0; y < size_t(H + 64); ++y)
            for (size_t x = 0; x < size_t(W + 256); ++x)
                luma[y * (W + 256) + x] =
                    uint8_t(128 + 60 * std::sin(double(x) / 37) * std::cos(double(y) / 23) + int(rng() % 24) - 12);
    }
    VideoFrame bgra(int index) const {
        auto pixels = std::make_shared<std::vector<uint8_t>>(size_t(W) * H * 4);
        // The picture moves two pixels per index, so picture 15 starts at column 30. The remainder
        // keeps the shift at 254 or less, and 1919 + 254 still falls inside the 2176 columns of a
        // row.
        const size_t shift = size_t(index * 2) % 256;
        for (size_t y = 0; y < size_t(H); ++y)
            for (size_t x = 0; x < size_t(W); ++x) {
                const uint8_t v = luma[y * (W + 256) + x + shift];
                uint8_t* p = pixels->data() + (y * W + x) * 4;
                // The three colours differ, so the encoder gets real chroma to work on and not a
                // grey picture.
                p[0] = v;
                p[1] = uint8_t(255 - v);
                p[2] = uint8_t(v / 2 + 60);
                p[3] = 255;
            }
        // The frame holds bare pointers into the buffer; passing the shared pointer along as its
        // last member keeps those bytes alive for as long as a copy of the frame exists.
        VideoFrame f{PictureLayout::bgra, W, H, {pixels->data(), nullptr}, {W * 4, 0}, pixels};
        return f;
    }
    VideoFrame nv12(int index) const {
        // One and a half bytes per pixel: the luma plane, then interleaved chroma at half size.
        // Filling with 128 makes the chroma neutral, so only the luma needs writing below.
        auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(W) * H * 3 / 2, 128);
        const size_t shift = size_t(index * 2) % 256;
        for (size_t y = 0; y < size_t(H); ++y)
            std::copy_n(luma.data() + y * (W + 256) + shift, W, bytes->data() + y * W);
        VideoFrame f{PictureLayout::nv12, W, H, {bytes->data(), bytes->data() + size_t(W) * H}, {W, W}, bytes};
        return f;
    }
};

// The flag must match the layout the writer was opened with, since feed chooses between BGRA and
// NV12 pictures by it alone.
struct Stream {
    std::unique_ptr<MediaWriter> writer;
    bool program;
};

// Either returns a writer that has started or ends the process, so callers need no check of their
// own.
Stream open(const std::string& path, bool program, const std::string& preset) {
    MediaWriterSettings s;
    const TakeSettings take = program ? TakeSettings::program() : TakeSettings::camera();
    s.encode = take.videoSettings(W, H, program ? PictureLayout::bgra : PictureLayout::nv12);
    s.sound = take.audioSettings(48000, 1);
    FFmpegWriterTuning tuning;
    // "ultrafast+avx512" splits into the preset "ultrafast" with AVX-512 on. Without the suffix
    // find answers npos, and substr then keeps the whole name.
    const auto plus = preset.find("+avx512");
    tuning.preset = preset.substr(0, plus);
    tuning.avx512 = plus != std::string::npos;
    // Over a million entries, against 120 pictures in a default run, so an encoder that lags shows
    // up as lateness and does not run into the queue limit.
    tuning.maxPendingVideo = 1 << 20;
    tuning.maxPendingSound = 1 << 20;
    // File names are used again from one run to the next, so the earlier file is cleared first.
    fs::remove(path);
    auto made = makeFFmpegWriter(path, s, tuning);
    // The timeline starts at 0, which is where the times given by feed start too.
    if (!made.writer || !made.writer->startWriting(0)) {
        std::fprintf(stderr, "cannot open %s\n", path.c_str());
        std::exit(1);
    }
    return {std::move(made.writer), program};
}

// Feeds `seconds` of media to every stream in real time (as a take does)
// and finishes them. Answers the CPU seconds used and how far behind the
// wall clock the last finish came, in seconds.
struct Run {
    double cpu;
    // Negative when the work ended before the media would have played out: 4 s of media done in
    // 1.5 s gives -2.5.
    double lateBy;
};
// With realTime off the pictures are appended as fast as the loop goes, which suits a plain CPU
// cost. With it on, each waits for its moment, which shows whether the encoders keep up.
Run feed(std::vector<Stream>& streams, const std::vector<VideoFrame>& program, const std::vector<VideoFrame>& camera,
         double seconds, bool realTime) {
    // 1600 samples at 48000 a second last exactly one picture at 30 a second, so sound and video
    // advance together. All appends share this one block.
    const auto silence = std::make_shared<std::vector<float>>(1600, 0.0f);
    const double cpu0 = cpuSeconds(), wall0 = wallSeconds();
    const int pictures = int(seconds * fps);
    for (int i = 0; i < pictures; ++i) {
        if (realTime) {
            // Due times are reckoned from the start and not from the previous picture, so one late
            // picture does not push back the rest.
            const double due = wall0 + double(i) / fps;
            while (wallSeconds() < due) std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (auto& s : streams) {
            const auto& frames = s.program ? program : camera;
            // The prepared pictures repeat in a circle while the time stamps keep rising.
            s.writer->appendVideo(frames[size_t(i) % frames.size()], double(i) / fps);
            s.writer->appendSound(SoundBlock{silence, 48000, 1}, double(i) / fps);
        }
    }
    // Set to the full count before the first finish, because callbacks may arrive while later
    // streams are still being finished. They hold a reference to this local, so the wait below
    // must see zero before the function returns.
    std::atomic<int> left{int(streams.size())};
    for (auto& s : streams) s.writer->finish([&] { --left; });
    while (left > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Read only after the last stream has finished, so pictures still queued when feeding ended
    // are paid for here too.
    return {cpuSeconds() - cpu0, wallSeconds() - wall0 - seconds};
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_take_encode", "[SECONDS [PRESET...]]",
                             "What a take's files cost to encode: a 1080p30 program stream and a camera copy as a\n"
                             "share of a core, per x264 preset (ultrafast, ultrafast+avx512, superfast by default;\n"
                             "\"+avx512\" lets x264 use its AVX-512 code), then how many copies beside the program\n"
                             "stay real time on two cores; SECONDS (4) of media a run.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 4.0);
    if (!given) return usage.refuse();
    const double seconds = *given;
    std::vector<std::string> presets;
    for (int i = 2; i < argc; ++i) presets.push_back(argv[i]);
    if (presets.empty()) presets = {"ultrafast", "ultrafast+avx512", "superfast"};
    // The process id keeps two benches running at once out of each other's files.
    const auto dir = fs::temp_directory_path() / ("mirola-bench-take-" + std::to_string(getpid()));
    fs::create_directories(dir);

    Scene scene;
    std::vector<VideoFrame> program, camera;
    // Made ahead of time so that drawing them costs nothing in the measured runs. The sixteen
    // pairs take about 180 MB.
    for (int i = 0; i < 16; ++i) {
        program.push_back(scene.bgra(i));
        camera.push_back(scene.nv12(i));
    }

    std::printf("media %.1f s per run, 1080p30, %u cores visible\n", seconds, std::thread::hardware_concurrency());
    for (const auto& preset : presets) {
        for (bool isProgram : {true, false}) {
            std::vector<Stream> one;
            one.push_back(open((dir / "one.mp4").string(), isProgram, preset));
            const Run r = feed(one, program, camera, seconds, false);
            // The rate is pictures per second of CPU, not of wall time: 4 s of media for 1 s of
            // CPU prints 0.25 of a core and 120 fps. The floor avoids a division by zero.
            std::printf("%-16s %-8s %.2f of a core (%.0f fps flat out)\n", preset.c_str(),
                        isProgram ? "program" : "copy", r.cpu / seconds, seconds * fps / std::max(1e-9, r.cpu));
        }
    }

    // Two cores: the process is held to CPUs 0 and 1 and fed in real time.
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    // This binds the calling thread, and threads started afterwards inherit it, so it has to come
    // before the streams are opened. It stays in force to the end, which is why the unbound runs
    // come first. A refusal is only reported, and the runs then use whatever cores they get.
    if (sched_setaffinity(0, sizeof two, &two) != 0) std::perror("sched_setaffinity");
    for (const auto& preset : presets) {
        // Stays -1 when even the program alone falls behind.
        int best = -1;
        // Copies are added one at a time until a run falls behind. Reaching 8 means the trial
        // ended there, not that the limit was found.
        for (int copies = 0; copies <= 8; ++copies) {
            std::vector<Stream> streams;
            streams.push_back(open((dir / "p.mp4").string(), true, preset));
            for (int c = 0; c < copies; ++c)
                streams.push_back(open((dir / ("c" + std::to_string(c) + ".mp4")).string(), false, preset));
            const Run r = feed(streams, program, camera, seconds, true);
            // Real time: everything written within a second of the media's end.
            const bool ok = r.lateBy < 1.0;
            std::printf("%-16s two cores: program + %d copies: %.2f cores busy, done %.2f s after the media %s\n",
                        preset.c_str(), copies, r.cpu / seconds, r.lateBy, ok ? "(real time)" : "(behind)");
            if (!ok) break;
            best = copies;
        }
        std::printf("%-16s two cores: program + %d copies stay real time\n", preset.c_str(), best);
    }
    fs::remove_all(dir);
    return 0;
}
