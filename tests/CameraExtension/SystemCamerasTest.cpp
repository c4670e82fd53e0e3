// The cameras as the desktop sees them: a PipeWire consumer (gst-launch-1.0
// pipewiresrc) reading a phone's test picture from "Mirola Camera" on a
// private PipeWire daemon, counted as a watcher while it reads; and the
// v4l2loopback writer's format negotiation and reader counting against a
// fake device layer (no loopback module can be loaded here).
#include "CameraExtension/SystemCameras.h"

#include <linux/videodev2.h>
#include <stdlib.h>

#include <array>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "CameraExtension/OrvanexProviderSource.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {
namespace {
namespace fs = std::filesystem;
using namespace mediaio;

struct NullPeer : mediaio::detail::Peer {
    void deliverSourceFrame(uint32_t, const SampleBuffer&, uint64_t) override {}
    void sinkBufferTaken(uint32_t) override {}
    void propertiesChanged(uint32_t, const std::vector<PropertyAddress>&, const std::vector<PropertyValue>&) override {}
    void devicesChanged() override {}
};

// A phone's test picture: four quadrants, red, green, blue and white.
PixelBufferRef quadrants(int64_t w, int64_t h) {
    auto p = PixelBuffer::make(PixelFormat::bgra, w, h);
    for (int64_t y = 0; y < h; ++y) {
        uint8_t* row = p->data() + size_t(y) * p->bytesPerRow();
        for (int64_t x = 0; x < w; ++x) {
            const bool right = x >= w / 2, bottom = y >= h / 2;
            uint8_t r = 0, g = 0, b = 0;
            if (!right && !bottom) r = 255;
            if (right && !bottom) g = 255;
            if (!right && bottom) b = 255;
            if (right && bottom) r = g = b = 255;
            uint8_t* px = row + x * 4;
            px[0] = b, px[1] = g, px[2] = r, px[3] = 255;
        }
    }
    return p;
}

// The extension's provider on a real work queue, with the app's feed.
struct Extension {
    Extension() {
        DeviceSourceSettings settings;
        settings.queue = queue;
        settings.placeholderResource = "/nonexistent/placeholder.bgra";
        queue->sync([&] { provider = OrvanexProviderSource::make(CameraContract::devices(), settings); });
    }
    OrvanexDeviceSource& camera(size_t i = 0) { return *provider->deviceSources().at(i); }
    int64_t watchers(size_t i = 0) {
        int64_t n = 0;
        queue->sync([&] { n = camera(i).currentState().watchers; });
        return n;
    }
    // The app joins the sink stream and keeps one picture queued.
    void feed(PixelBufferRef picture, size_t i = 0) {
        auto sink = camera(i).sinkStream()->stream();
        if (!feeding) {
            StreamClient app{"app", ClientIdentity{1, 0, "/app"}, std::string(CameraContract::hostSigningID)};
            queue->sync([&] {
                if (sink->streamingClients().empty()) sink->source()->startStream();
                sink->addClient(app, peer);
            });
            feeding = true;
        }
        sink->pushSinkBuffer("app", SampleBuffer{std::move(picture), SampleTiming{}}, ++seq);
    }

    std::shared_ptr<SerialQueue> queue = SerialQueue::create("test.camera.work");
    std::shared_ptr<OrvanexProviderSource> provider;
    std::shared_ptr<NullPeer> peer = std::make_shared<NullPeer>();
    bool feeding = false;
    uint64_t seq = 0;
};

std::vector<uint8_t> bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A consumer's read of a node: `frames` frames in `format` as the node gives
// them, made RGB and small (the quadrants keep their colours) into `out`.
std::vector<std::string> consumerOf(uint32_t node, const std::string& format, int frames, const fs::path& out) {
    return {GST_LAUNCH_PATH, "-q", "pipewiresrc", "path=" + std::to_string(node), "num-buffers=" + std::to_string(frames),
            "!", "video/x-raw,format=" + format, "!", "videoconvert", "!", "videoscale", "!",
            "video/x-raw,format=RGB,width=192,height=108", "!", "filesink", "location=" + out.string()};
}

// The last frame in `out` shows the quadrants (not the placeholder).
void expectQuadrants(const fs::path& out, int tolerance, const std::string& what) {
    const auto rgb = bytesOf(out);
    const int64_t w = 192, h = 108;
    const size_t frame = size_t(w * h * 3);
    ASSERT_GE(rgb.size(), frame) << what;
    ASSERT_EQ(rgb.size() % frame, 0u) << what;
    const uint8_t* last = rgb.data() + rgb.size() - frame;
    auto near = [&](int64_t x, int64_t y, std::array<int, 3> want) {
        const uint8_t* p = last + size_t((y * w + x) * 3);
        for (int c = 0; c < 3; ++c)
            if (std::abs(p[c] - want[c]) > tolerance) return false;
        return true;
    };
    EXPECT_TRUE(near(w / 4, h / 4, {255, 0, 0})) << what << ": top left not red";
    EXPECT_TRUE(near(3 * w / 4, h / 4, {0, 255, 0})) << what << ": top right not green";
    EXPECT_TRUE(near(w / 4, 3 * h / 4, {0, 0, 255})) << what << ": bottom left not blue";
    EXPECT_TRUE(near(3 * w / 4, 3 * h / 4, {255, 255, 255})) << what << ": bottom right not white";
}

// The app keeps feeding while consumers read, as it does while watched.
struct Feeder {
    explicit Feeder(Extension& ext)
        : thread([this, &ext] {
              const int64_t w = ext.camera().spec().width, h = ext.camera().spec().height;
              auto picture = quadrants(w, h);
              while (feeding) {
                  ext.feed(picture);
                  std::this_thread::sleep_for(std::chrono::milliseconds(33));
              }
          }) {}
    ~Feeder() {
        feeding = false;
        thread.join();
    }
    std::atomic<bool> feeding{true};
    std::thread thread;
};

void setCameraFormat(Extension& ext, PixelFormat format) {
    int64_t index = 0;
    for (size_t i = 0; i < std::size(CameraContract::sourcePixelFormats); ++i)
        if (CameraContract::sourcePixelFormats[i] == uint32_t(format)) index = int64_t(i);
    ext.queue->sync([&] {
        ext.camera().sourceStream()->setStreamProperties(
            {{std::string(mediaio::property::streamActiveFormatIndex), PropertyState{index, false}}});
    });
}

// This process's PipeWire clients reach the private daemon.
void useDaemon(const PrivatePipeWire& pw) {
    for (const auto& e : pw.environment()) {
        const size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

// Whatever format a bus client has the camera in, a consumer reads the
// picture in the format it asks for, and counts as a watcher while it reads.
TEST(SystemCamerasPipeWire, AConsumerReadsTheTestPictureInItsColoursAndCountsAsAWatcher) {
    PrivatePipeWire pw;
    if (!pw.ready()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon cannot start here";
    useDaemon(pw);

    Extension ext;
    SystemCameras::Settings settings;
    auto system = SystemCameras::start(ext.provider->provider(), ext.provider->deviceSources(), settings);
    ASSERT_NE(system->node(0), nullptr) << "the landscape camera has no node";
    ASSERT_NE(system->node(1), nullptr) << "the portrait camera has no node";
    EXPECT_EQ(ext.watchers(), 0);

    struct Case {
        PixelFormat camera;  // what a bus client chose
        const char* asked;   // what the consumer takes
        int tolerance;       // Y'CbCr on the way costs rounding
    };
    const Case cases[] = {
        {PixelFormat::bgra, "BGRA", 0},
        {PixelFormat::bgra, "UYVY", 6},
        {PixelFormat::yuv422, "BGRA", 6},
        {PixelFormat::yuv422, "UYVY", 6},
    };
    Feeder app(ext);
    for (const auto& c : cases) {
        const std::string what = std::string(c.camera == PixelFormat::bgra ? "BGRA" : "2vuy") + " camera, " + c.asked;
        setCameraFormat(ext, c.camera);
        const fs::path out = pw.dir() / "frames.rgb";
        ChildProcess consumer(consumerOf(system->node(0)->nodeID(), c.asked, 40, out), pw.environment());
        EXPECT_TRUE(waitFor([&] { return ext.watchers() == 1; }, 30)) << what << ": the consumer is not counted";
        EXPECT_EQ(consumer.wait(), 0) << what;
        EXPECT_TRUE(waitFor([&] { return ext.watchers() == 0; }, 30))
            << what << ": the consumer is still counted after it left";
        expectQuadrants(out, c.tolerance, what);
    }
}

size_t openPipeWireBuffers() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        n += fs::read_symlink(e.path(), ec).string().find("memfd:mirola-pipewire") != std::string::npos;
    }
    return n;
}

// The desktop's PipeWire restarts: the nodes come back, a consumer reads the
// picture again, and no buffer of the old connection stays behind.
TEST(SystemCamerasPipeWire, NodesArePublishedAgainWhenTheDaemonComesBack) {
    PrivatePipeWire pw;
    if (!pw.ready()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon cannot start here";
    useDaemon(pw);

    Extension ext;
    auto system = SystemCameras::start(ext.provider->provider(), ext.provider->deviceSources(), {});
    ASSERT_NE(system->node(0), nullptr);
    Feeder app(ext);
    const fs::path out = pw.dir() / "frames.rgb";
    {
        ChildProcess consumer(consumerOf(system->node(0)->nodeID(), "BGRA", 40, out), pw.environment());
        EXPECT_TRUE(waitFor([&] { return openPipeWireBuffers() > 0; }, 30)) << "the node's buffers are not its own memfds";
        ASSERT_EQ(consumer.wait(), 0);
    }

    ASSERT_TRUE(pw.restart()) << "the daemon did not come back";
    ASSERT_TRUE(waitFor([&] { return system->node(0)->republished() >= 1 && system->node(1)->republished() >= 1 &&
                                     system->node(0)->nodeID() != 0; },
                        30))
        << "the nodes were not published again";
    // The old connection's buffers went with it.
    EXPECT_TRUE(waitFor([&] { return openPipeWireBuffers() == 0; }, 10)) << openPipeWireBuffers();
    ChildProcess consumer(consumerOf(system->node(0)->nodeID(), "BGRA", 40, out), pw.environment());
    EXPECT_TRUE(waitFor([&] { return ext.watchers() == 1; }, 30)) << "the consumer is not counted";
    EXPECT_EQ(consumer.wait(), 0);
    expectQuadrants(out, 0, "after the restart");
    EXPECT_TRUE(waitFor([&] { return ext.watchers() == 0; }, 30));
}

// A device layer with v4l2loopback's answers, held in memory.
struct FakeVideo : VideoDeviceIO {
    struct Node {
        std::string path{};
        std::string driver = "v4l2 loopback";
        std::string card = "Mirola Camera";
        uint32_t caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_CAPTURE;
        std::set<uint32_t> formats{};   // what S_FMT takes as asked
        uint32_t answerWidth = 0;       // non-zero: S_FMT answers this width instead
        uint32_t usageEvent = 0;        // the event type it accepts; 0: none
    };
    std::mutex mutex;
    std::vector<Node> nodes;
    std::map<int, size_t> opened;  // fd -> node
    int nextFd = 10;
    std::deque<uint32_t> usage;  // counts queued for DQEVENT
    int openers = 0;
    std::vector<std::pair<uint32_t, size_t>> writes;  // (first 4 bytes, size)
    uint32_t lastFormat = 0;

    int open(const std::string& path) override {
        std::lock_guard l(mutex);
        for (size_t i = 0; i < nodes.size(); ++i) {
            if (nodes[i].path == path) {
                opened[nextFd] = i;
                return nextFd++;
            }
        }
        return -ENOENT;
    }
    int ioctl(int fd, unsigned long request, void* arg) override {
        std::lock_guard l(mutex);
        if (!opened.contains(fd)) return -EBADF;
        Node& n = nodes[opened[fd]];
        if (request == VIDIOC_QUERYCAP) {
            auto* cap = static_cast<v4l2_capability*>(arg);
            std::strncpy(reinterpret_cast<char*>(cap->driver), n.driver.c_str(), sizeof cap->driver - 1);
            std::strncpy(reinterpret_cast<char*>(cap->card), n.card.c_str(), sizeof cap->card - 1);
            cap->capabilities = n.caps | V4L2_CAP_DEVICE_CAPS;
            cap->device_caps = n.caps;
            return 0;
        }
        if (request == VIDIOC_S_FMT) {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || !n.formats.contains(f->fmt.pix.pixelformat)) return -EINVAL;
            if (n.answerWidth) f->fmt.pix.width = n.answerWidth;
            lastFormat = f->fmt.pix.pixelformat;
            return 0;
        }
        if (request == VIDIOC_S_PARM) return 0;
        if (request == VIDIOC_SUBSCRIBE_EVENT) {
            auto* s = static_cast<v4l2_event_subscription*>(arg);
            return n.usageEvent != 0 && s->type == n.usageEvent ? 0 : -EINVAL;
        }
        if (request == VIDIOC_DQEVENT) {
            if (usage.empty()) return -ENOENT;
            auto* ev = static_cast<v4l2_event*>(arg);
            ev->type = n.usageEvent;
            const uint32_t count = usage.front();
            usage.pop_front();
            std::memcpy(ev->u.data, &count, sizeof count);
            return 0;
        }
        return -ENOTTY;
    }
    ssize_t write(int, const void* data, size_t size) override {
        std::lock_guard l(mutex);
        uint32_t head = 0;
        std::memcpy(&head, data, std::min<size_t>(4, size));
        writes.emplace_back(head, size);
        return ssize_t(size);
    }
    void close(int fd) override {
        std::lock_guard l(mutex);
        opened.erase(fd);
    }
    std::vector<std::string> devices() override {
        std::lock_guard l(mutex);
        std::vector<std::string> out;
        for (const auto& n : nodes) out.push_back(n.path);
        return out;
    }
    int openersOtherThanUs(const std::string&) override {
        std::lock_guard l(mutex);
        return openers;
    }
    size_t writeCount() {
        std::lock_guard l(mutex);
        return writes.size();
    }
};

constexpr uint32_t kUsage = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;

TEST(LoopbackWriter, FindsTheLabelledOutputDevice) {
    FakeVideo io;
    io.nodes = {{.path = "/dev/video0", .driver = "uvcvideo", .card = "Mirola Camera"},
                {.path = "/dev/video1", .card = "Other Cam"},
                {.path = "/dev/video2", .caps = V4L2_CAP_VIDEO_CAPTURE},
                {.path = "/dev/video3", .card = "Mirola Camera (loopback)"}};
    EXPECT_EQ(LoopbackWriter::find(io, "Mirola Camera"), "/dev/video3");
    EXPECT_EQ(LoopbackWriter::find(io, "Nothing"), std::nullopt);
    EXPECT_TRUE(io.opened.empty()) << "every probe closes what it opened";
}

TEST(LoopbackWriter, NegotiatesTheFirstFormatTheDeviceTakesAtTheCamerasSize) {
    struct Case {
        std::set<uint32_t> takes;
        uint32_t answerWidth;
        std::optional<LoopbackFormat> expected;
        size_t bytes;
    } cases[] = {
        {{V4L2_PIX_FMT_UYVY, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_ABGR32}, 0, LoopbackFormat::uyvy, 1920 * 1080 * 2},
        {{V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_ABGR32}, 0, LoopbackFormat::yuyv, 1920 * 1080 * 2},
        {{V4L2_PIX_FMT_ABGR32}, 0, LoopbackFormat::bgra, 1920 * 1080 * 4},
        {{V4L2_PIX_FMT_BGR32}, 0, LoopbackFormat::bgrx, 1920 * 1080 * 4},
        {{V4L2_PIX_FMT_MJPEG}, 0, std::nullopt, 0},
        // A device held at another size by an earlier writer is not used.
        {{V4L2_PIX_FMT_UYVY}, 1280, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto io = std::make_shared<FakeVideo>();
        io->nodes = {{.path = "/dev/video7", .formats = c.takes, .answerWidth = c.answerWidth}};
        std::string why;
        auto w = LoopbackWriter::open(io, "/dev/video7", 1920, 1080, &why);
        ASSERT_EQ(w != nullptr, c.expected.has_value()) << why;
        if (!w) {
            EXPECT_NE(why.find("takes none"), std::string::npos) << why;
            EXPECT_TRUE(io->opened.empty()) << "a refused device is closed";
            continue;
        }
        EXPECT_EQ(w->format(), *c.expected);
        EXPECT_EQ(w->frameBytes(), c.bytes);
    }
}

TEST(LoopbackWriter, WritesWholeFramesAndSwapsUYVYForAYUYVDevice) {
    auto io = std::make_shared<FakeVideo>();
    io->nodes = {{.path = "/dev/video7", .formats = {V4L2_PIX_FMT_YUYV}}};
    auto w = LoopbackWriter::open(io, "/dev/video7", 4, 2, nullptr);
    ASSERT_NE(w, nullptr);
    const uint8_t uyvy[16] = {0x80, 0x10, 0x81, 0x11, 0x80, 0x10, 0x81, 0x11,
                              0x80, 0x10, 0x81, 0x11, 0x80, 0x10, 0x81, 0x11};
    EXPECT_TRUE(w->write(uyvy, 8, LoopbackFormat::uyvy));
    EXPECT_FALSE(w->write(uyvy, 8, LoopbackFormat::bgra)) << "no silent reinterpretation";
    ASSERT_EQ(io->writes.size(), 1u);
    EXPECT_EQ(io->writes[0].second, 16u);
    EXPECT_EQ(io->writes[0].first, 0x81118010u) << "Y0 Cb Y1 Cr in memory";
}

TEST(SystemCamerasLoopback, ReadersOfTheDeviceAreWatchersAndGetTheLandscapeCamera) {
    struct Case {
        uint32_t usageEvent;
        const char* what;
    } cases[] = {{kUsage, "usage events"}, {V4L2_EVENT_PRIVATE_START, "older usage events"}, {0, "open descriptors"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto io = std::make_shared<FakeVideo>();
        io->nodes = {{.path = "/dev/video5", .formats = {V4L2_PIX_FMT_UYVY}, .usageEvent = c.usageEvent}};
        if (c.usageEvent) io->usage.push_back(0);
        Extension ext;
        SystemCameras::Settings settings;
        settings.pipewire = false;
        settings.video = io;
        settings.readerPoll = 0.01;
        auto system = SystemCameras::start(ext.provider->provider(), ext.provider->deviceSources(), settings);
        ASSERT_NE(system->loopback(), nullptr);
        EXPECT_EQ(system->loopback()->hasUsageEvents(), c.usageEvent != 0);
        EXPECT_EQ(io->writeCount(), 1u) << "the placeholder goes first, so readers can open the device";
        EXPECT_EQ(ext.watchers(), 0);

        {
            std::lock_guard l(io->mutex);
            c.usageEvent ? io->usage.push_back(1) : void(io->openers = 1);
        }
        ASSERT_TRUE(waitFor([&] { return ext.watchers() == 1; }, 20));
        EXPECT_EQ(ext.watchers(1), 0) << "only the landscape camera is on the loopback";
        const size_t before = io->writeCount();
        ASSERT_TRUE(waitFor([&] { return io->writeCount() >= before + 5; }, 20)) << "the tick's frames are written";
        {
            std::lock_guard l(io->mutex);
            c.usageEvent ? io->usage.push_back(0) : void(io->openers = 0);
        }
        ASSERT_TRUE(waitFor([&] { return ext.watchers() == 0; }, 20));
        std::lock_guard l(io->mutex);
        EXPECT_EQ(io->writes.back().second, size_t(1920 * 1080 * 2));
    }
}

}  // namespace
}  // namespace mirola::test
