// A whole take in real time: the program (1920 x 1080 BGRA, as composed) and
// four phones sending 1920 x 1080 camera-like JPEGs at 30 pictures a second,
// with a sound block every 10 ms (a note per phone, and their mix). Prints
// the CPU the take costs (in cores) and how many pictures each delivered file
// is short of what was fed.
// Usage: bench_vantry_take [seconds, default 10]; pin it with taskset to see
// whether two cores keep up: taskset -c 0,1 bench_vantry_take
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "CameraCore/Camera/Compositor.h"
#include "CameraCore/Takes/JpegPlanes.h"
#include "CameraCore/Takes/VantryTake.h"
#include "Platform/MediaWriter/PictureConvert.h"
#include "Platform/Clock/Clock.h"
#include "bench/Support/Usage.h"
#include "tests/CameraCore/Takes/TakeFixtures.h"
#include "tests/Support/Jpeg.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {

// Fifteen pictures make half a second, after which feeding starts again from the first.
constexpr int W = 1920, H = 1080, fps = 30, cameras = 4, loop = 15;

// Counts all threads of the process, so the take's encoders and queues are included wherever they
// run.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the calling thread alone, so work on other threads cannot leak into the cost of one
// picture. RUSAGE_THREAD is particular to Linux.
double threadCpu() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// A room's texture with light, edges, fine detail and sensor grain, panned
// by `shift` pixels; RGB.
std::vector<uint8_t> scene(int shift, uint32_t seed) {
    std::vector<uint8_t> rgb(size_t(W) * H * 3);
    // The grain starts from both arguments, so the same call draws the same picture while each
    // camera and each step gets different noise. The unsigned arithmetic wraps, which is well
    // defined.
    uint32_t noise = seed * 2654435761u + uint32_t(shift) * 7919u + 1u;
    const double fx = 6.2831853 / W, fy = 6.2831853 / H;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int sx = x + shift;
            const double light = 90 + 60 * std::sin(sx * fx * 0.7 + seed) * std::cos(y * fy * 0.5);
            const double edges = ((sx / 97 + y / 61 + int(seed)) % 5) * 14.0;
            // Integer division makes flat blocks 97 wide and 61 high, in five levels from 0 to 56.
            // With seed 1, column 200 and row 130 give 2 + 2 + 1, remainder 0; the next block to
            // the right is 14 brighter.
            const double detail = 18 * std::sin(sx * 0.31 + y * 0.17) * std::sin(y * 0.23);
            uint8_t* p = &rgb[(size_t(y) * W + size_t(x)) * 3];
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1664525u + 1013904223u;
                // The generator's top eight bits become grain of about -7 to +7. Green takes the
                // fine detail in full and the other two at 0.6, so the detail reaches the chroma
                // as well.
                const double v = light + edges + detail * (c == 1 ? 1.0 : 0.6) + (int(noise >> 24) - 128) / 18.0 + c * 12;
                // Converting a double outside a byte's range is undefined, so the limit has to
                // come before the cast.
                p[c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    return rgb;
}

// Chroma is stored at half size both ways (4:2:0), the layout that jfif420ToNV12 below expects of
// the planes.
FrameBody jpeg(const std::vector<uint8_t>& rgb) {
    return std::make_shared<std::vector<uint8_t>>(test::jpegOf(rgb.data(), W, 0, H, TJPF_RGB, TJSAMP_420, 85));
}

std::shared_ptr<PixelBuffer> bgra(const std::vector<uint8_t>& rgb) {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, W, H);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t* s = &rgb[(size_t(y) * W + size_t(x)) * 3];
            // Rows are placed by the buffer's own stride, which may be longer than W * 4; the
            // source rows are packed tight.
            uint8_t* d = buffer->data() + size_t(y) * buffer->bytesPerRow() + size_t(x) * 4;
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = 255;
        }
    return buffer;
}

// Has ffprobe count the video packets in a finished file, one per picture, without decoding them.
// If it prints no number, atoi answers 0 and the file counts as short of every picture.
int packets(const fs::path& file) {
    const auto out = test::run({"ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                                "stream=nb_read_packets", "-of", "csv=p=0", file.string()});
    return std::atoi(out.out.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_vantry_take", "[SECONDS]",
                             "A whole take in real time for SECONDS (10): the program and four phones' 1080p30\n"
                             "camera-like pictures with their sound; the CPU it costs and how many pictures each\n"
                             "file is short. Pin it to see whether two cores keep up: taskset -c 0,1 bench_vantry_take\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const auto given = bench::numberAt(argc, argv, 1, 10.0);
    if (argc > 2 || !given) return usage.refuse();
    const double seconds = *given;
    quietMediaLog();
    std::printf("making %d pictures per camera...\n", loop);
    std::vector<std::shared_ptr<PixelBuffer>> program;
    // Indexed by camera, then by picture. All pictures are compressed before timing starts, so
    // making them is not charged to the take.
    std::vector<std::vector<FrameBody>> phones(cameras);
    size_t jpegBytes = 0;
    for (int i = 0; i < loop; ++i) {
        program.push_back(bgra(scene(i * 4, 99)));
        for (int c = 0; c < cameras; ++c) {
            // Each camera has its own seed and so its own scene, but all pan by four pixels a
            // picture in step with the program.
            phones[size_t(c)].push_back(jpeg(scene(i * 4, uint32_t(c + 1))));
            jpegBytes += phones[size_t(c)].back()->size();
        }
    }
    std::printf("phone pictures: %zu KB each on average\n", jpegBytes / size_t(loop * cameras) / 1024);

    // What one copy's queue does per picture, on this thread alone: the
    // JPEG's own planes to NV12 (what a copy does), and for comparison the
    // trip through BGRA.
    {
        // One output buffer serves both routes and all rounds, so allocating it is not part of
        // either figure.
        auto nv12 = std::make_shared<std::vector<uint8_t>>(size_t(W) * H * 3 / 2);
        uint8_t* luma = nv12->data();
        uint8_t* chroma = luma + size_t(W) * H;
        // Sixty rounds go through the fifteen pictures four times, which evens out differences
        // between them.
        const int n = 60;
        double planes = 0, toNV12 = 0, decode = 0, convert = 0;
        JpegPlanes p;
        for (int i = 0; i < n; ++i) {
            const FrameBody& body = phones[0][size_t(i) % loop];
            const double c0 = threadCpu();
            // A picture that cannot be decoded ends the bench with status 1, since an average over
            // the rest would mislead.
            if (p.decode(*body) != JpegPlanes::Result::decoded) return 1;
            const double c1 = threadCpu();
            jfif420ToNV12(p.y, p.yStride, p.cb, p.chromaStride, p.cr, p.chromaStride, W, H, luma, W, chroma, W);
            const double c2 = threadCpu();
            const auto image = Compositor::decode(*body);
            const double c3 = threadCpu();
            bgraToNV12(image->pixels(), int(image->bytesPerRow()), W, H, luma, W, chroma, W);
            planes += c1 - c0;
            toNV12 += c2 - c1;
            decode += c3 - c2;
            // Read while the decoded image still exists, so releasing it is not charged to the
            // conversion.
            convert += threadCpu() - c3;
        }
        // Cores per camera is the CPU for one picture times 30: 5 ms in all would come to 0.15 of
        // a core.
        std::printf("one phone picture: planes %.1f ms + NV12 %.1f ms CPU, %.2f cores per camera at %d a second\n",
                    planes / n * 1000, toNV12 / n * 1000, (planes + toNV12) / n * fps, fps);
        std::printf("  (through BGRA: decode %.1f ms + NV12 %.1f ms, %.2f cores per camera)\n", decode / n * 1000,
                    convert / n * 1000, (decode + convert) / n * fps);
    }

    const fs::path root = fs::temp_directory_path() / ("mirola-bench-take-" + std::to_string(::getpid()));
    // A directory left by an earlier process with the same id would otherwise mix its files with
    // this take's.
    fs::remove_all(root);
    auto made = VantryTake::make(RecordChoice::programAndCameras, std::chrono::system_clock::now(), MacTakeFolder(root));
    if (!made.take) {
        std::fprintf(stderr, "no take: %s\n", made.error.message().c_str());
        return 1;
    }
    // Only a reference, so `made` has to outlive all use of it.
    auto& take = *made.take;
    // The names run from "phone-0" and the seats from 1. The same name is the key for the sound
    // parts and the device of each frame further down, so the three places must agree.
    for (int c = 0; c < cameras; ++c) take.seat("phone-" + std::to_string(c), c + 1, "Phone " + std::to_string(c + 1));

    // A second of sound: each phone hums its own note (whole periods, so the
    // second repeats), the mix holds all four. A constant level instead
    // costs the AAC encoder twice what sound does.
    std::vector<std::vector<float>> notes(cameras + 1, std::vector<float>(48000, 0.0f));
    for (int c = 0; c < cameras; ++c)
        for (size_t i = 0; i < 48000; ++i) {
            // The notes are 440, 660, 880 and 1100 Hz. Being whole numbers, they complete whole
            // periods in 48000 samples, so the jump from the end back to the start makes no click.
            notes[size_t(c)][i] = 0.1f * float(std::sin(6.2831853 * 220.0 * (c + 2) * double(i) / 48000));
            // Each note enters the mix at a quarter, so the sum of four cannot exceed the level of
            // one, 0.1.
            notes[cameras][i] += notes[size_t(c)][i] / cameras;
        }

    const double cpu0 = cpuSeconds();
    const double t0 = CameraClock::now();
    // Rounded and not cut off, since a product such as 0.29 * 100 lands just under 29 and would
    // lose a tick.
    const int ticks = int(std::lround(seconds * 100));
    int pictures = 0;
    double lateMost = 0;
    for (int k = 0; k < ticks; ++k) {
        // Reckoned from the start, so a late tick is followed by quicker ones until the schedule
        // is caught up.
        const double due = t0 + k * 0.01;
        while (CameraClock::now() < due) std::this_thread::sleep_for(std::chrono::microseconds(300));
        // Taken right after the wait, so it shows how late this loop itself ran. A large value
        // means the feeding was starved, not only the encoders.
        lateMost = std::max(lateMost, CameraClock::now() - due);
        VantryTake::SoundParts parts;
        // Each tick takes the next 480 samples and wraps after a second: tick 101 starts at 480
        // again. As 48000 is a multiple of 480, a block never runs past the end.
        const size_t at = size_t(k) * 480 % 48000;
        const auto block = [at](const std::vector<float>& second) {
            return std::vector<float>(second.begin() + std::ptrdiff_t(at), second.begin() + std::ptrdiff_t(at + 480));
        };
        for (int c = 0; c < cameras; ++c) parts["phone-" + std::to_string(c)] = block(notes[size_t(c)]);
        // The sound carries a time 0.1 s before its tick, while pictures of the same tick carry
        // the tick's own time.
        take.sound(block(notes[cameras]), parts, due - 0.1);
        // 30 pictures a second on the 10 ms beat: ticks 0, 4, 7, 10, 14, ...
        if (k == 0 || (k * fps) / 100 != ((k - 1) * fps) / 100) {
            // One index for the program and the phones, so all of them show the same step of the
            // pan.
            const size_t i = size_t(pictures) % loop;
            take.program(program[i], due);
            for (int c = 0; c < cameras; ++c) {
                ReceivedFrame f;
                f.body = phones[size_t(c)][i];
                f.device = "phone-" + std::to_string(c);
                // The planned time and not the current one, so a late loop does not put jitter
                // into the time stamps.
                f.receivedAt = due;
                take.frame(f);
            }
            ++pictures;
        }
    }
    // Taken before the stop, to keep the cost of recording apart from that of finishing the files.
    const double fedCpu = cpuSeconds() - cpu0;
    const double wall = CameraClock::now() - t0;
    // Delivery comes through a callback, and the promise turns it into something to wait for. The
    // callback refers to this local, so get has to return before main moves on. It may be called
    // only once, as a second set_value throws.
    std::promise<std::vector<fs::path>> delivered;
    auto files = delivered.get_future();
    const double stopAt = CameraClock::now();
    take.stop([&](std::vector<fs::path> f) { delivered.set_value(std::move(f)); });
    const auto list = files.get();
    const double stopWall = CameraClock::now() - stopAt;
    // Read before ffprobe is run on the files, so the counting is no part of the take's cost.
    const double allCpu = cpuSeconds() - cpu0;

    std::printf("fed %.1f s: %d pictures per file, feeding at most %.0f ms late\n", wall, pictures, lateMost * 1000);
    std::printf("CPU while recording: %.2f cores; with the stop and delivery (%.1f s): %.2f cores over %.1f s\n",
                fedCpu / wall, stopWall, allCpu / (wall + stopWall), wall + stopWall);
    std::printf("take counters: dropped %lld, undecodable %lld, refused %lld, sound dropped %lld, writer failures %d\n",
                (long long)take.framesDropped(), (long long)take.framesUndecodable(), (long long)take.framesRefused(),
                (long long)take.soundDropped(), take.failures());
    int shortMost = 0, written = 0;
    for (const auto& f : list) {
        const int n = packets(f);
        // Keeps the worst file. One holding more pictures than were fed gives a negative number
        // and leaves the result as it was.
        shortMost = std::max(shortMost, pictures - n);
        written += n;
        std::printf("  %-60s %d pictures (%d short)\n", f.filename().c_str(), n, pictures - n);
    }
    // What a picture in the files cost, sound and all: comparable between
    // runs on a busy machine, where how many get through is not.
    std::printf("CPU per picture in the files: %.1f ms (%d pictures)\n", allCpu / std::max(written, 1) * 1000, written);
    // Up to three missing pictures in the worst file still count as keeping up.
    std::printf("%s\n", shortMost <= 3 ? "no pictures dropped beyond each writer's first"
                                       : "pictures were dropped: this machine does not keep up");
    // Comes last because the packets are counted from the files under this directory.
    fs::remove_all(root);
    return 0;
}
