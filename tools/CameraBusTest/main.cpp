// mirola-camera-bus-test: serves test cameras on the camera bus, or watches
// one camera's source stream the way a call app does.
//   mirola-camera-bus-test serve [--socket PATH] [--trust PROGRAM]
//   mirola-camera-bus-test watch [--socket PATH] [--uid UID] [--seconds N]
//   mirola-camera-bus-test feed  [--socket PATH] [--uid UID] [--seconds N]
// A feeder is admitted to a sink stream only when the server was started
// with --trust naming the feeder's program.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "Platform/MediaIO/CameraBus.h"
#include "Platform/Pixels/PixelBufferPool.h"
#include "Shared/CameraContract.h"
#include "tools/CameraBusTest/TestCameraProvider.h"

using namespace mirola;
using namespace mirola::mediaio;

namespace {

// The scan starts at 2 because argv[1] is the mode, and stops one short of the end so that a value
// always follows the name. The first match wins. A name given as the very last word has no value
// and yields the fallback.
std::string option(int argc, char** argv, const std::string& name, std::string fallback) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (argv[i] == name) return argv[i + 1];
    }
    return fallback;
}

// A failed read and a value that is not a string both become an empty string, so callers cannot
// tell them from a property that is really empty.
std::string text(const Result<PropertyValue>& r) {
    auto* s = std::get_if<std::string>(&r.value);
    return r.ok() && s ? *s : std::string();
}

// The camera with this UID and its stream at index; zeros when missing.
std::pair<uint32_t, uint32_t> findStream(BusClient& bus, const std::string& uid, size_t index) {
    // A failed or oddly typed answer leaves ids null. The loop below then runs over an empty
    // vector and the search ends with the zeros.
    auto list = bus.getProperty(systemObject, {selector::devices});
    auto* ids = std::get_if<std::vector<uint32_t>>(&list.value);
    for (uint32_t id : ids ? *ids : std::vector<uint32_t>{}) {
        if (text(bus.getProperty(id, {selector::uid})) != uid) continue;
        auto streams = bus.getProperty(id, {selector::streams});
        auto* streamIDs = std::get_if<std::vector<uint32_t>>(&streams.value);
        // A camera with the right UID but too few streams does not end the search. The index is
        // checked before use, and the loop goes on to the remaining cameras.
        if (streamIDs && index < streamIDs->size()) return {id, (*streamIDs)[index]};
    }
    return {0, 0};
}

// Enqueues a moving grey bar at 30 frames per second, as the app does.
int feed(const std::string& socket, const std::string& uid, double seconds) {
    auto bus = BusClient::connect(socket);
    // The sink is picked by its fixed place in the camera's stream list, unlike the source stream
    // in watch, which is the first one listed.
    auto [device, sink] = findStream(*bus, uid, size_t(CameraContract::sinkStreamIndex));
    if (device == 0) {
        std::fprintf(stderr, "no sink stream for %s on %s\n", uid.c_str(), socket.c_str());
        return 1;
    }
    // The queue is fetched before the stream is started, so a failure here leaves nothing that
    // would have to be stopped.
    auto queue = bus->copyBufferQueue(sink);
    if (!queue.ok()) return 1;
    if (Status st = bus->startStream(device, sink); st != status::ok) {
        std::fprintf(stderr, "start refused status=%d\n", st);
        return 1;
    }
    auto pool = PixelBufferPool::make(PixelFormat::bgra, CameraContract::width, CameraContract::height);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Each frame's due time is kept apart from the end time. It starts at now, so the first frame
    // goes out without waiting.
    auto next = std::chrono::steady_clock::now();
    uint64_t sent = 0, dropped = 0, frame = 0;
    while (std::chrono::steady_clock::now() < end) {
        auto buffer = pool->take();
        // The bar's left edge moves 16 pixels a frame and wraps at the width. For a width of 1920,
        // frame 119 puts it at 1904 and frame 120 back at 0. Near the right edge the 64 pixel bar
        // is simply cut off.
        const int64_t bar = int64_t(frame++ * 16 % uint64_t(buffer->width()));
        for (int64_t y = 0; y < buffer->height(); ++y) {
            // Rows are found through bytesPerRow rather than the width, because a row may be
            // longer than its visible pixels.
            uint32_t* row = reinterpret_cast<uint32_t*>(buffer->data() + size_t(y) * buffer->bytesPerRow());
            for (int64_t x = 0; x < buffer->width(); ++x) row[x] = (x >= bar && x < bar + 64) ? 0xFFC0C0C0 : 0xFF22201C;
        }
        // A frame the queue does not take is counted and let go, not tried again. Its time stamp
        // is read here, after the drawing.
        if (queue.value->enqueue(SampleBuffer{buffer, {1, 30, hostTimeNanos()}})) {
            ++sent;
        } else {
            ++dropped;
        }
        // frame was already raised while drawing, so the first report comes after 30 frames, about
        // one second in, and not at frame 0.
        if (frame % 30 == 0) {
            std::printf("enqueued %llu dropped %llu\n", static_cast<unsigned long long>(sent),
                        static_cast<unsigned long long>(dropped));
            std::fflush(stdout);
        }
        // The due time advances from the last due time, not from now, so small delays do not add
        // up. After a long stall the sleep returns at once until the loop has caught up.
        next += std::chrono::microseconds(33333);
        std::this_thread::sleep_until(next);
    }
    bus->stopStream(device, sink);
    return 0;
}

// Lists every camera before choosing one, so a wrong UID still shows the user which ones exist.
// Then it counts the frames that arrive on the chosen camera's first stream and prints the count
// about once a second.
int watch(const std::string& socket, const std::string& uid, double seconds) {
    auto bus = BusClient::connect(socket);
    auto list = bus->getProperty(systemObject, {selector::devices});
    auto* ids = std::get_if<std::vector<uint32_t>>(&list.value);
    if (!ids || ids->empty()) {
        std::fprintf(stderr, "no cameras on %s\n", socket.c_str());
        return 1;
    }
    uint32_t device = 0;
    for (uint32_t id : *ids) {
        const std::string name = text(bus->getProperty(id, {selector::name}));
        const std::string deviceUID = text(bus->getProperty(id, {selector::uid}));
        std::printf("camera %u  %s  [%s]\n", id, name.c_str(), deviceUID.c_str());
        // There is no break, because the remaining cameras are still to be printed. Should two
        // share the UID, the later one is used.
        if (deviceUID == uid) device = id;
    }
    if (device == 0) {
        std::fprintf(stderr, "no camera with UID %s\n", uid.c_str());
        return 1;
    }
    auto streams = bus->getProperty(device, {selector::streams});
    auto* streamIDs = std::get_if<std::vector<uint32_t>>(&streams.value);
    if (!streamIDs || streamIDs->empty()) return 1;
    const uint32_t source = streamIDs->front();
    auto queue = bus->copyBufferQueue(source);
    if (!queue.ok()) return 1;
    if (Status st = bus->startStream(device, source); st != status::ok) {
        std::fprintf(stderr, "start refused status=%d\n", st);
        return 1;
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    auto nextReport = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    uint64_t frames = 0;
    while (std::chrono::steady_clock::now() < end) {
        // The queue is emptied on each pass, and no arrival handler is set. With 5 ms between
        // passes and frames about 33 ms apart at 30 per second, most passes find nothing.
        while (auto sample = queue.value->dequeue()) {
            ++frames;
        }
        if (std::chrono::steady_clock::now() >= nextReport) {
            // A camera without this property gives an empty text, so the line is still printed
            // with nothing after "state".
            const std::string state = text(bus->getProperty(device, {code4("plst")}));
            std::printf("frames/s %llu  state %s\n", static_cast<unsigned long long>(frames), state.c_str());
            std::fflush(stdout);
            // The count covers just the time since the last report, which is what makes it a rate.
            frames = 0;
            nextReport += std::chrono::seconds(1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bus->stopStream(device, source);
    return 0;
}

// Help that was asked for is a success on standard output. A wrong call prints the same text to
// standard error and gives exit code 2.
int usage(const char* program, bool asked) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: %s serve|watch|feed [--socket PATH] [--trust PROGRAM] [--uid UID] [--seconds N]\n", program);
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(argv[0], false);
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h") return usage(argv[0], true);
    const std::string socket = option(argc, argv, "--socket", CameraBus::socketPath().string());
    if (mode == "serve") testkit::serveContractCameras(socket, option(argc, argv, "--trust", ""));
    // atof turns text that is not a number into 0. The stream is then started and stopped again
    // without a frame in between.
    if (mode == "feed") {
        return feed(socket, option(argc, argv, "--uid", std::string(CameraContract::deviceUID)),
                    std::atof(option(argc, argv, "--seconds", "10").c_str()));
    }
    if (mode == "watch") {
        return watch(socket, option(argc, argv, "--uid", std::string(CameraContract::deviceUID)),
                     std::atof(option(argc, argv, "--seconds", "10").c_str()));
    }
    return usage(argv[0], false);
}
