// Frames across the camera bus: an app-side enqueue of a 1920x1080 BGRA
// buffer into a sink stream, relayed by a provider in another process to its
// source stream, received by a camera client back in this process. Prints
// per-frame latency (enqueue to receipt) and frames per second.
//   bench_mediaio [frames]
// (It starts itself again as `bench_mediaio --serve SOCKET` for the provider.)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Platform/MediaIO/CameraBus.h"
#include "Platform/Process/ProcessIdentity.h"
#include "Platform/Pixels/PixelBufferPool.h"
#include "Shared/CameraContract.h"
#include "bench/Support/Usage.h"
#include "tools/CameraBusTest/ChildProcess.h"
#include "tools/CameraBusTest/TestCameraProvider.h"

using namespace mirola;
using namespace mirola::mediaio;

namespace {

// Object ids as one connection reports them. A device of 0 means the camera was not found, which
// main's start-up wait relies on.
struct Ends {
    uint32_t device = 0;
    uint32_t sink = 0;
    uint32_t source = 0;
};

// Looks through the connection's device list for the contract's UID and takes stream 0 as the
// source and stream 1 as the sink. With no match the ids stay 0. A device with fewer than two
// streams makes at() throw.
Ends find(BusClient& bus) {
    Ends e;
    auto list = bus.getProperty(systemObject, {selector::devices});
    for (uint32_t id : std::get<std::vector<uint32_t>>(list.value)) {
        auto uid = bus.getProperty(id, {selector::uid});
        if (std::get<std::string>(uid.value) != CameraContract::deviceUID) continue;
        auto streams = std::get<std::vector<uint32_t>>(bus.getProperty(id, {selector::streams}).value);
        e = Ends{id, streams.at(1), streams.at(0)};
    }
    return e;
}

// Takes its own copy, so sorting leaves the caller's samples in order. The index is p times the
// count, cut to a whole number and held to the last element: of 600 samples, 0.5 reads index 300,
// and 1.0 gives 600, held to 599, the maximum.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// Keeps one frame in flight: each is enqueued only after the last was received or given up on, so
// the frame rate follows from the round trip and not from a fixed pace.
void run(const char* title, const std::shared_ptr<BusClient>& app, const std::shared_ptr<BusClient>& viewer,
         int frames, bool touchPixels) {
    const Ends a = find(*app);
    const Ends v = find(*viewer);
    auto sinkQueue = app->copyBufferQueue(a.sink).value;
    auto sourceQueue = viewer->copyBufferQueue(v.source).value;
    if (app->startStream(a.device, a.sink) != status::ok || viewer->startStream(v.device, v.source) != status::ok) {
        std::printf("%s: could not start streams\n", title);
        return;
    }
    auto pool = PixelBufferPool::make(PixelFormat::bgra, 1920, 1080);

    // The mutex guards arrivedAt and arrivals, which the altered handler writes and the loop below
    // reads.
    std::mutex m;
    std::condition_variable cv;
    int64_t arrivedAt = 0;
    uint64_t arrivals = 0;
    sourceQueue->setAlteredHandler([&] {
        // Read before taking the lock, so waiting for the mutex does not count as latency.
        const int64_t now = hostTimeNanos();
        std::lock_guard lock(m);
        arrivedAt = now;
        ++arrivals;
        cv.notify_all();
    });

    std::vector<double> latencies;
    std::vector<double> touches;
    // Volatile, so the compiler cannot drop the page reads whose sum ends up here.
    volatile uint32_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    int sent = 0;
    // Ten frames more than asked: 600 means 610 sent and at most 600 measured.
    for (int i = 0; i < frames + 10; ++i) {
        auto buffer = pool->take();
        buffer->data()[0] = uint8_t(i);
        uint64_t before;
        {
            // The count must be read before the enqueue. Read afterwards, it could already include
            // this frame, and the wait would run into its timeout.
            std::lock_guard lock(m);
            before = arrivals;
        }
        // Taken once, before the retries, so time spent on a full sink queue is part of the
        // latency.
        const int64_t t0 = hostTimeNanos();
        while (!sinkQueue->enqueue(SampleBuffer{buffer, {1, 30, t0}})) std::this_thread::yield();
        ++sent;
        std::unique_lock lock(m);
        // The predicate covers spurious wake-ups and a receipt that came before the wait began. A
        // lost frame adds no latency sample but still counts in sent and in the elapsed time.
        if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return arrivals > before; })) {
            std::printf("%s: frame %d lost\n", title, i);
            continue;
        }
        // Copied under the lock, which is then released so the handler is not held up while the
        // queue is drained and pixels are read.
        const int64_t t1 = arrivedAt;
        lock.unlock();
        // Empties the queue and keeps the newest buffer. The result can be null, hence the test
        // before reading pixels.
        auto got = sourceQueue->dequeue();
        while (auto more = sourceQueue->dequeue()) got = more;
        if (touchPixels && got) {
            // What a client pays to read a fresh mapping: one byte per page.
            const int64_t r0 = hostTimeNanos();
            uint32_t acc = 0;
            // With tightly packed rows a frame is 8,294,400 bytes, so this makes 2025 reads.
            for (size_t off = 0; off < got->image->byteCount(); off += 4096) acc += got->image->data()[off];
            sink = sink + acc;
            if (i >= 10) touches.push_back(double(hostTimeNanos() - r0) / 1000.0);
        }
        if (i >= 10) latencies.push_back(double(t1 - t0) / 1000.0);  // warm-up frames left out
    }
    // Covers the warm-up frames and any page reading too, as does the sent count it divides.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s: %zu frames 1920x1080 BGRA, %.0f frames/s closed loop, latency us p50 %.0f p90 %.0f p99 %.0f "
                "max %.0f\n",
                title, latencies.size(), double(sent) / seconds, percentile(latencies, 0.5),
                percentile(latencies, 0.9), percentile(latencies, 0.99), percentile(latencies, 1.0));
    if (touchPixels) {
        std::printf("%s: reading one byte per page of a received frame: us p50 %.0f p99 %.0f\n", title,
                    percentile(touches, 0.5), percentile(touches, 0.99));
    }
    std::printf("%s: pool buffers made %zu for %d frames (no per-frame allocation, no pixel copy)\n", title,
                pool->allocatedCount(), sent);
    app->stopStream(a.device, a.sink);
    viewer->stopStream(v.device, v.source);
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Usage usage("bench_mediaio", "[FRAMES]",
                             "Frames of 1920x1080 BGRA across the camera bus, FRAMES a run (600): from the app's sink\n"
                             "through a provider in another process to a camera client, and in one process; prints\n"
                             "each run's latency from enqueue to receipt and frames per second.\n");
    if (bench::asksHelp(argc, argv)) return usage.help();
    const std::string me = process::programOf(::getpid())->path.string();
    // Handled before the argument check below, which refuses more than one argument.
    if (argc == 3 && std::string(argv[1]) == "--serve") testkit::serveContractCameras(argv[2], me);
    const auto given = bench::numberAt(argc, argv, 1, 600);
    if (argc > 2 || !given) return usage.refuse();
    const int frames = std::max(10, *given);
    char dir[] = "/tmp/mirola-bench-XXXXXX";
    if (::mkdtemp(dir) == nullptr) return 1;
    const std::string path = std::string(dir) + "/camera.sock";
    {
        // The inner block lets go of both clients and then the provider before the in-process run
        // starts.
        testkit::ChildProcess provider({me, "--serve", path});
        auto app = BusClient::connect(path);
        auto viewer = BusClient::connect(path);
        // A connection alone does not show that the camera is published, so this polls until the
        // device can be found.
        if (!testkit::waitFor([&] { return find(*app).device != 0; })) {
            std::printf("provider did not come up\n");
            return 1;
        }
        run("across processes", app, viewer, frames, false);
        run("across processes, pixels read", app, viewer, frames, true);
    }
    {
        auto work = SerialQueue::create("bench.work");
        auto cams = testkit::TestCameraProvider::make(testkit::TestCameraProvider::contractDevices(), work,
                                                      std::string(CameraContract::hostSigningID));
        BusServerOptions options;
        // Gives every client the host's signing ID, whatever its identity.
        options.signer = [](const ClientIdentity&) { return std::optional<std::string>(CameraContract::hostSigningID); };
        auto pairA = CameraBus::inProcess(cams->provider(), options);
        int fds[2];
        // The viewer gets a socket pair instead of a path: the server takes one end and the client
        // the other. SOCK_SEQPACKET keeps message boundaries.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return 1;
        pairA.server->serve(fds[0]);
        auto viewer = BusClient::adopt(fds[1]);
        run("in process", pairA.client, viewer, frames, false);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
