// The landscape camera on a v4l2loopback device, against a fake device
// layer with the module's answers (no loopback module can be loaded here):
// the writer's format negotiation, the device's readers as watchers, and a
// device taken when it appears and let go when it goes.
#include "CameraExtension/LoopbackCamera.h"

#include <linux/videodev2.h>

#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "tests/CameraExtension/ExtensionRig.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {
namespace {

// A device layer with v4l2loopback's answers, held in memory.
struct FakeVideo : VideoDeviceIO {
    // The defaults describe a loopback device with the right label that can be opened, so a test
    // names only what differs. With no formats listed it refuses every S_FMT.
    struct Node {
        std::string path{};
        std::string driver = "v4l2 loopback";
        std::string card = "Mirola Camera";
        uint32_t caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_CAPTURE;
        std::set<uint32_t> formats{};   // what S_FMT takes as asked
        uint32_t answerWidth = 0;       // non-zero: S_FMT answers this width instead
        uint32_t usageEvent = 0;        // the event type it accepts; 0: none
        bool openable = true;           // false: EACCES, as before udev gives it its rights
        bool present = true;            // false: unloaded (not listed, writes fail with ENODEV)
    };
    // Guards all the state below, which the test thread and the camera's own work both touch.
    std::mutex mutex;
    std::vector<Node> nodes;
    std::map<int, size_t> opened;  // fd -> node; nodes are only added (an unloaded one stays, not present)
    // Numbers are not handed out twice, so a descriptor used after close gets EBADF instead of
    // reaching another node.
    int nextFd = 10;
    std::deque<uint32_t> usage;  // counts queued for DQEVENT
    int openers = 0;
    std::vector<std::pair<uint32_t, size_t>> writes;  // (first 4 bytes, size)
    uint32_t lastFormat = 0;

    int open(const std::string& path) override {
        std::lock_guard l(mutex);
        // Counted before the lookup, so refused attempts count too. The tests use this to see that
        // a device was tried.
        ++opens[path];
        for (size_t i = 0; i < nodes.size(); ++i) {
            // Skipping unloaded nodes lets a path that was added again lead to its new node.
            if (nodes[i].path != path || !nodes[i].present) continue;
            if (!nodes[i].openable) return -EACCES;
            opened[nextFd] = i;
            return nextFd++;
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
            // V4L2_CAP_DEVICE_CAPS in the field above tells the caller that device_caps is filled
            // in.
            cap->device_caps = n.caps;
            return 0;
        }
        if (request == VIDIOC_S_FMT) {
            auto* f = static_cast<v4l2_format*>(arg);
            if (f->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || !n.formats.contains(f->fmt.pix.pixelformat)) return -EINVAL;
            // S_FMT can succeed and still answer with another size, so the caller has to read the
            // structure back and not rely on the return value alone.
            if (n.answerWidth) f->fmt.pix.width = n.answerWidth;
            lastFormat = f->fmt.pix.pixelformat;
            return 0;
        }
        if (request == VIDIOC_S_PARM) return 0;
        if (request == VIDIOC_SUBSCRIBE_EVENT) {
            auto* s = static_cast<v4l2_event_subscription*>(arg);
            // A node whose usageEvent is 0 refuses every subscription, which leaves counting open
            // descriptors as the way to find readers.
            return n.usageEvent != 0 && s->type == n.usageEvent ? 0 : -EINVAL;
        }
        if (request == VIDIOC_DQEVENT) {
            // An empty queue answers ENOENT, which tells a caller draining the events that it has
            // them all.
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
    ssize_t write(int fd, const void* data, size_t size) override {
        std::lock_guard l(mutex);
        // A descriptor stays tied to the node it was opened on. After an unload its writes fail
        // with ENODEV, even if a new node has the same path by then.
        if (!opened.contains(fd) || opened[fd] >= nodes.size() || !nodes[opened[fd]].present) return -ENODEV;
        uint32_t head = 0;
        // Four bytes cover one pixel pair of a packed 4:2:2 frame, enough to see the byte order
        // without keeping whole frames.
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
        for (const auto& n : nodes)
            if (n.present) out.push_back(n.path);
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

    // The device folder's watch: changed() tells it, as inotify would.
    struct Watch : VideoDeviceWatch {
        explicit Watch(FakeVideo* io) : io(io) {}
        ~Watch() override {
            // Clearing the handler under the lock means a later changed() posts nothing more.
            std::lock_guard l(io->mutex);
            io->onChange = nullptr;
        }
        FakeVideo* io;
    };
    std::unique_ptr<VideoDeviceWatch> watchDevices(const std::shared_ptr<SerialQueue>& queue, Task handler) override {
        std::lock_guard l(mutex);
        watchQueue = queue;
        onChange = std::move(handler);
        return std::make_unique<Watch>(this);
    }
    void changed() {
        std::lock_guard l(mutex);
        // The handler is posted and not called, because the mutex is held here and is not
        // recursive: a handler that used the device layer in this call would deadlock.
        if (onChange) watchQueue->async(onChange);
    }
    // Changes the device list, then tells the watch.
    template <class F>
    void change(F&& f) {
        {
            std::lock_guard l(mutex);
            f(nodes);
        }
        // Called after the inner block has released the lock, since changed() takes the same
        // mutex.
        changed();
    }
    int opensOf(const std::string& path) {
        std::lock_guard l(mutex);
        return opens[path];
    }
    std::shared_ptr<SerialQueue> watchQueue;
    Task onChange;
    std::map<std::string, int> opens;
};

// The event type of the case named usage events below. The older kind in that test is
// V4L2_EVENT_PRIVATE_START itself.
constexpr uint32_t kUsage = V4L2_EVENT_PRIVATE_START + 0x08E00000 + 1;

TEST(LoopbackWriter, FindsTheLabelledOutputDevice) {
    FakeVideo io;
    // Each of the first three nodes fails one condition: the driver, the label, then the output
    // capability. The fourth shows that the card name may go on after the label.
    io.nodes = {{.path = "/dev/video0", .driver = "uvcvideo", .card = "Mirola Camera"},
                {.path = "/dev/video1", .card = "Other Cam"},
                {.path = "/dev/video2", .caps = V4L2_CAP_VIDEO_CAPTURE},
                {.path = "/dev/video3", .card = "Mirola Camera (loopback)"}};
    EXPECT_EQ(LoopbackWriter::find(io, "Mirola Camera"), "/dev/video3");
    EXPECT_EQ(LoopbackWriter::find(io, "Nothing"), std::nullopt);
    EXPECT_TRUE(io.opened.empty()) << "every probe closes what it opened";
}

// The sets of accepted formats shrink from case to case, which brings out the order of preference:
// UYVY, YUYV, BGRA, then BGRX. The first two need 4147200 bytes a frame at this size and the
// others 8294400.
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
            // The reason is checked for the wrong size as well as for the unknown format: both
            // count as the device taking none of the formats.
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
    // A 4 by 2 picture at two bytes a pixel has rows of 8 bytes, 16 in all.
    auto w = LoopbackWriter::open(io, "/dev/video7", 4, 2, nullptr);
    ASSERT_NE(w, nullptr);
    const uint8_t uyvy[16] = {0x80, 0x10, 0x81, 0x11, 0x80, 0x10, 0x81, 0x11,
                              0x80, 0x10, 0x81, 0x11, 0x80, 0x10, 0x81, 0x11};
    EXPECT_TRUE(w->write(uyvy, 8, LoopbackFormat::uyvy));
    EXPECT_FALSE(w->write(uyvy, 8, LoopbackFormat::bgra)) << "no silent reinterpretation";
    // Still one write, so the refused BGRA call sent nothing to the device.
    ASSERT_EQ(io->writes.size(), 1u);
    EXPECT_EQ(io->writes[0].second, 16u);
    // The bytes 80 10 81 11 become 10 80 11 81 when each pair is swapped, which a little-endian
    // machine reads as 0x81118010.
    EXPECT_EQ(io->writes[0].first, 0x81118010u) << "Y0 Cb Y1 Cr in memory";
}

// The landscape camera of a provider in this process, joined to the fake device layer. start() is
// given the first device source, so the second camera stays off the loopback.
struct Loopback {
    explicit Loopback(std::shared_ptr<FakeVideo> io) : io(std::move(io)) {
        LoopbackCamera::Settings settings;
        // The parameter of the same name has been moved from by now, so the member has to be named
        // through this.
        settings.video = this->io;
        // A short interval, so that changed reader counts are noticed quickly.
        settings.readerPoll = 0.01;
        camera = LoopbackCamera::start(ext.provider->provider(), ext.provider->deviceSources().front(), settings);
    }
    std::optional<std::string> path() {
        const auto d = camera->device();
        return d ? std::optional<std::string>(d->path) : std::nullopt;
    }
    // Sets the total number of readers, not a change to it: either as the next queued event or as
    // the count of open descriptors. The cast to void gives both branches the same type.
    void readers(uint32_t n, bool usageEvents) {
        std::lock_guard l(io->mutex);
        usageEvents ? io->usage.push_back(n) : void(io->openers = int(n));
    }
    // Members are destroyed in reverse order, so the camera goes before the device layer and the
    // provider it was started on.
    Extension ext;
    std::shared_ptr<FakeVideo> io;
    std::unique_ptr<LoopbackCamera> camera;
};

TEST(LoopbackCamera, EachReaderOfTheDeviceIsAWatcherAndGetsTheLandscapeCamera) {
    struct Case {
        uint32_t usageEvent;
        const char* what;
    } cases[] = {{kUsage, "usage events"}, {V4L2_EVENT_PRIVATE_START, "older usage events"}, {0, "open descriptors"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto io = std::make_shared<FakeVideo>();
        io->nodes = {{.path = "/dev/video5", .formats = {V4L2_PIX_FMT_UYVY}, .usageEvent = c.usageEvent}};
        // The opening count must be queued before the camera starts, so that it finds no readers
        // at first.
        if (c.usageEvent) io->usage.push_back(0);
        Loopback lb(io);
        const auto device = lb.camera->device();
        ASSERT_TRUE(device);
        EXPECT_EQ(device->path, "/dev/video5");
        EXPECT_EQ(device->usageEvents, c.usageEvent != 0);
        EXPECT_EQ(io->writeCount(), 1u) << "the placeholder goes first, so readers can open the device";
        EXPECT_EQ(lb.ext.watchers(), 0);

        lb.readers(1, c.usageEvent != 0);
        ASSERT_TRUE(waitFor([&] { return lb.ext.watchers() == 1; }, 20));
        EXPECT_EQ(lb.ext.watchers(1), 0) << "only the landscape camera is on the loopback";
        // The placeholder is already among the writes, so progress is measured from here. Five
        // more show a steady flow of frames and not a single one.
        const size_t before = io->writeCount();
        ASSERT_TRUE(waitFor([&] { return io->writeCount() >= before + 5; }, 20)) << "the tick's frames are written";
        lb.readers(2, c.usageEvent != 0);
        ASSERT_TRUE(waitFor([&] { return lb.ext.watchers() == 2; }, 20)) << "each reader is one watcher";
        lb.readers(0, c.usageEvent != 0);
        ASSERT_TRUE(waitFor([&] { return lb.ext.watchers() == 0; }, 20));
        // The camera is still running and may add to the list. The lock is declared after lb, so
        // it is released before the camera is torn down and needs the mutex for its own calls.
        std::lock_guard l(io->mutex);
        EXPECT_EQ(io->writes.back().second, size_t(1920 * 1080 * 2));
    }
}

// The module loaded and unloaded while the camera runs, as the device folder
// tells it: the device is taken once udev has given it its rights, let go
// when it goes, and taken again when it comes back, also when it comes back
// under the same name before the folder said it went.
TEST(LoopbackCamera, ADeviceIsTakenWhenItAppearsAndLetGoWhenItGoes) {
    auto io = std::make_shared<FakeVideo>();
    io->nodes = {{.path = "/dev/video0", .driver = "uvcvideo", .card = "Integrated Camera"}};
    // The only device at the start has another driver and label, so the camera begins without a
    // loopback.
    Loopback lb(io);
    EXPECT_FALSE(lb.path());

    // Kept as a template: each push_back adds a copy, as if the module had been loaded anew under
    // the same path. With no usage event, readers are counted by open descriptors.
    FakeVideo::Node loopback{.path = "/dev/video5", .formats = {V4L2_PIX_FMT_UYVY}, .openable = false};
    io->change([&](auto& nodes) { nodes.push_back(loopback); });
    // Waiting for the attempt gives the next check its meaning; before it, no path would be set in
    // any case.
    ASSERT_TRUE(waitFor([&] { return io->opensOf("/dev/video5") >= 1; }));
    EXPECT_FALSE(lb.path()) << "a node it cannot open yet is not taken";
    io->change([](auto& nodes) { nodes.back().openable = true; });
    ASSERT_TRUE(waitFor([&] { return lb.path() == "/dev/video5"; })) << "not taken once it could be opened";
    EXPECT_GE(io->writeCount(), 1u) << "the placeholder goes first";

    lb.readers(1, false);
    ASSERT_TRUE(waitFor([&] { return lb.ext.watchers() == 1; }, 20));
    io->change([](auto& nodes) { nodes.back().present = false; });
    ASSERT_TRUE(waitFor([&] { return !lb.path(); })) << "an unloaded device is not let go";
    // The fake still reports one opener, so the watcher has to go because the device was let go,
    // not because the reader left.
    EXPECT_TRUE(waitFor([&] { return lb.ext.watchers() == 0; }, 20)) << "its readers still count";

    loopback.openable = true;
    io->change([&](auto& nodes) { nodes.push_back(loopback); });
    ASSERT_TRUE(waitFor([&] { return lb.path() == "/dev/video5"; })) << "a device loaded again is not taken";
    // The opener count was never reset, so the reader is counted again as soon as the device is
    // taken.
    ASSERT_TRUE(waitFor([&] { return lb.ext.watchers() == 1; }, 20));

    // Unloaded and loaded again between two looks at the folder: the writes
    // fail, and the new device is taken.
    {
        // Edited directly and not through change(), so no notice is sent. Both steps happen under
        // one lock, so the camera never sees the path missing.
        std::lock_guard l(io->mutex);
        io->nodes.back().present = false;
        io->nodes.push_back(loopback);
    }
    // Failed writes are not recorded and the old node already refuses them, so five more entries
    // can only come through a new descriptor on the new node.
    const size_t before = io->writeCount();
    EXPECT_TRUE(waitFor([&] { return io->writeCount() >= before + 5; }, 20)) << "the new device is not written";
    // The one open dates from the start. The four notified changes since then must not have opened
    // this device again.
    EXPECT_EQ(io->opensOf("/dev/video0"), 1) << "another camera is asked what it is once, not at every change";
}

}  // namespace
}  // namespace mirola::test
