// The cameras as the desktop sees them through PipeWire: consumers
// (gst-launch-1.0 pipewiresrc) reading a phone's test picture from "Mirola
// Camera" on a private PipeWire daemon, each counted as a watcher while it
// reads, and the nodes published whenever the daemon runs: started after the
// cameras, or restarted under them.
#include "CameraExtension/SystemCameras.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/CameraExtension/ExtensionRig.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {
namespace {
namespace fs = std::filesystem;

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

// This process's PipeWire clients reach the private daemon.
// A consumer that reads until it is stopped.
std::vector<std::string> readerOf(uint32_t node, const std::string& format) {
    return {GST_LAUNCH_PATH, "-q", "pipewiresrc", "path=" + std::to_string(node), "!",
            "video/x-raw,format=" + format, "!", "fakesink"};
}

void useDaemon(const PrivatePipeWire& pw) { useServerEnvironment(pw.environment()); }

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

// Readers of one node: each one is a watcher. The daemon gives a node one
// format at a time, so readers who join get the format the first one chose
// (and the picture), one that can take only the other format is refused
// ("not-negotiated") without troubling those who read, and once nobody reads
// the next reader chooses again.
TEST(SystemCamerasPipeWire, EachReaderIsAWatcherAndTheFirstChoosesTheFormat) {
    PrivatePipeWire pw;
    if (!pw.ready()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon cannot start here";
    useDaemon(pw);

    Extension ext;
    auto system = SystemCameras::start(ext.provider->provider(), ext.provider->deviceSources(), {});
    ASSERT_NE(system->node(0), nullptr);
    const uint32_t node = system->node(0)->nodeID();
    Feeder app(ext);
    struct Case {
        const char* first;  // what the first readers take
        const char* other;  // what a later one can take only
        int tolerance;      // Y'CbCr on the way costs rounding
    };
    // The second round starts after the first round's readers left.
    for (const Case& c : {Case{"BGRA", "UYVY", 0}, Case{"UYVY", "BGRA", 6}}) {
        SCOPED_TRACE(std::string(c.first) + " first");
        ChildProcess first(readerOf(node, c.first), pw.environment());
        ASSERT_TRUE(waitFor([&] { return ext.watchers() == 1; }, 30)) << "the first reader is not counted";
        ChildProcess second(readerOf(node, c.first), pw.environment());
        ASSERT_TRUE(waitFor([&] { return ext.watchers() == 2; }, 30)) << "the second reader is not counted";
        EXPECT_EQ(system->node(0)->readers(), 2);

        {
            phonetest::ToolRun other(pw.dir(), "refused", consumerOf(node, c.other, 10, pw.dir() / "refused.rgb"),
                                     pw.environment());
            const auto status = other.wait(60);
            ASSERT_TRUE(status) << "a reader of the other format neither read nor gave up";
            EXPECT_NE(*status, 0) << "a reader of the other format got it while the node was taken";
            EXPECT_NE(other.err().find("not-negotiated"), std::string::npos) << other.err();
        }
        EXPECT_TRUE(waitFor([&] { return ext.watchers() == 2; }, 30)) << "the refused reader is counted";

        const fs::path out = pw.dir() / "frames.rgb";
        ChildProcess joiner(consumerOf(node, c.first, 40, out), pw.environment());
        EXPECT_EQ(joiner.wait(), 0) << "a reader joining in the node's format after a refusal";
        expectQuadrants(out, c.tolerance, std::string("joined in ") + c.first);

        first.kill();
        EXPECT_TRUE(waitFor([&] { return ext.watchers() == 1; }, 30)) << "a reader that left is still counted";
        second.kill();
        EXPECT_TRUE(waitFor([&] { return ext.watchers() == 0; }, 30));
    }
}

// Readers ask for the pictures as they like: any raw video, or a rate of
// their own, fixed (as call apps and browsers ask) or within a range. Each
// gets pictures, at the rate it asked (the camera's 30 when it asked none),
// and no faster: ten pictures at 5 a second take their two seconds. (A reader
// that names no media type at all, `pipewiresrc ! fakesink`, is linked to no
// camera by WirePlumber 0.4: its stream has no media class that matches a
// camera's.)
TEST(SystemCamerasPipeWire, EveryReaderGetsPicturesAtTheRateItAsks) {
    PrivatePipeWire pw;
    if (!pw.ready()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon cannot start here";
    useDaemon(pw);

    Extension ext;
    auto system = SystemCameras::start(ext.provider->provider(), ext.provider->deviceSources(), {});
    ASSERT_NE(system->node(0), nullptr);
    const uint32_t node = system->node(0)->nodeID();
    Feeder app(ext);  // 30 pictures a second
    struct Case {
        const char* caps;  // what the reader takes
        int rate;          // pictures a second it gets
    };
    const Case cases[] = {
        {"video/x-raw", 30},
        {"video/x-raw,framerate=30/1", 30},
        {"video/x-raw,framerate=15/1", 15},
        {"video/x-raw,format=UYVY,width=1920,height=1080,framerate=5/1", 5},
        {"video/x-raw,framerate=[1/1,30/1]", 30},
    };
    constexpr int frames = 10;
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caps);
        const auto start = std::chrono::steady_clock::now();
        phonetest::ToolRun reader(pw.dir(), "reader" + std::to_string(n++),
                                  {GST_LAUNCH_PATH, "-v", "pipewiresrc", "path=" + std::to_string(node),
                                   "num-buffers=" + std::to_string(frames), "!", c.caps, "!", "fakesink"},
                                  pw.environment());
        const auto status = reader.wait(60);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(status) << "no pictures came: " << reader.all();
        EXPECT_EQ(*status, 0) << reader.all();
        EXPECT_NE(reader.out().find("framerate=(fraction)" + std::to_string(c.rate) + "/1"), std::string::npos)
            << reader.out();
        // A lower bound: a busy machine makes the run longer, never shorter.
        EXPECT_GE(took, (frames - 1) * 0.75 / c.rate) << "faster than asked";
        // The next reader chooses the format again.
        EXPECT_TRUE(waitFor([&] { return ext.watchers() == 0; }, 30));
    }
}

// A desktop session can start the cameras before PipeWire: the nodes wait
// for the daemon and are published once it is there.
TEST(SystemCamerasPipeWire, NodesMadeBeforeTheDaemonArePublishedOnceItStarts) {
    if (!PrivatePipeWire::installed()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon is not installed";
    PrivatePipeWire pw(PrivatePipeWire::Start::later);
    useDaemon(pw);

    Extension ext;
    auto system = SystemCameras::start(ext.provider->provider(), ext.provider->deviceSources(), {});
    ASSERT_NE(system->node(0), nullptr) << "no daemon, no node";
    ASSERT_NE(system->node(1), nullptr) << "the portrait camera is not even tried";
    EXPECT_EQ(system->node(0)->nodeID(), 0u);

    if (!pw.start()) GTEST_SKIP() << "pipewire or wireplumber cannot start here";
    ASSERT_TRUE(waitFor([&] { return system->node(0)->nodeID() != 0 && system->node(1)->nodeID() != 0; }, 30))
        << "the nodes were not published when the daemon started";
    Feeder app(ext);
    const fs::path out = pw.dir() / "frames.rgb";
    ChildProcess consumer(consumerOf(system->node(0)->nodeID(), "BGRA", 40, out), pw.environment());
    EXPECT_TRUE(waitFor([&] { return ext.watchers() == 1; }, 30)) << "the consumer is not counted";
    EXPECT_EQ(consumer.wait(), 0);
    expectQuadrants(out, 0, "published late");
}

// The node's frame buffers open in this process: PipeWire memfds of at
// least a frame.
size_t openPipeWireBuffers() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().find("memfd:pipewire") == std::string::npos) continue;
        struct stat st {};
        n += ::stat(e.path().c_str(), &st) == 0 && st.st_size >= 1920 * 1080 * 2;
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
        EXPECT_TRUE(waitFor([&] { return openPipeWireBuffers() > 0; }, 30)) << "the node's buffers are not memfds";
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

}  // namespace
}  // namespace mirola::test
