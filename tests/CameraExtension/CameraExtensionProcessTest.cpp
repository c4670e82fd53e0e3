// The real mirola-camera process on its own camera bus socket: this test
// program feeds it as the app does (it is admitted as the app through the
// start-up test hook) and reads it as a call app does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "CameraCore/Camera/CameraSink.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/MediaIO/BusClient.h"
#include "Platform/Process/ProcessIdentity.h"
#include "Shared/CameraContract.h"
#include "Shared/CameraState.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tools/CameraClient/CameraClient.h"

namespace mirola {
namespace {

namespace fs = std::filesystem;
using test::ChildProcess;
using test::waitFor;

// The path is taken from process::programOf, and as the default app of Extension it makes this
// test program the one admitted as the app.
std::string selfExe() { return process::programOf(::getpid())->path.string(); }

// One extension process with a temporary directory and bus socket of its own, so tests share no
// camera state. The constructor waits for the socket path to appear but asserts nothing, so a test
// that depends on the start checks for it or waits for cameras itself.
struct Extension {
    explicit Extension(const std::string& app = selfExe()) {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char name[] = "/tmp/mirola-camera-XXXXXX";
        dir = ::mkdtemp(name);
        socket = (dir / "camera.sock").string();
        process = std::make_unique<ChildProcess>(
            std::vector<std::string>{MIROLA_CAMERA_EXTENSION_PATH},
            std::vector<std::string>{"MIROLA_CAMERA_BUS=" + socket, "MIROLA_CAMERA_APP_EXECUTABLE=" + app,
                                     "MIROLA_LOG_SYSLOG=0"});
        waitFor([&] { return fs::exists(socket); });
    }
    ~Extension() {
        // The process handle is let go first, so the directory is deleted after it. The error_code
        // overload keeps a failed removal from throwing out of the destructor.
        process.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::string socket;
    std::unique_ptr<ChildProcess> process;
};

// A file that cannot be opened gives an empty string, which then fails the comparison with a
// frame's rows.
std::string placeholderBytes() {
    std::ifstream in(MIROLA_CAMERA_PLACEHOLDER_PATH, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Joins the pixels of each row and leaves out the padding, since bytesPerRow may be more than
// width times 4. A 1920 by 1080 frame gives 8294400 bytes, the form of a tightly packed file. It
// holds for formats of four bytes a pixel.
std::string rowsOf(const PixelBuffer& b) {
    std::string out;
    for (int64_t y = 0; y < b.height(); ++y)
        out.append(reinterpret_cast<const char*>(b.data()) + size_t(y) * b.bytesPerRow(), size_t(b.width()) * 4);
    return out;
}

// The fill covers all of byteCount, alpha and row padding included, so any byte of the buffer can
// be compared with the value.
PixelBufferRef solid(uint8_t value) {
    auto b = PixelBuffer::make(PixelFormat::bgra, 1920, 1080);
    std::memset(b->data(), value, b->byteCount());
    return b;
}

// Looks at two bytes only, the first and the one halfway through, which is cheap enough for each
// frame of a polling loop.
bool isSolid(const PixelBuffer& b, uint8_t value) {
    return b.data()[0] == value && b.data()[b.byteCount() / 2] == value;
}

// Empty while the camera is not listed or has no state yet. The tests wait for a value once before
// they dereference the result directly.
std::optional<CameraState> stateOf(CameraClient& client, const std::string& uid) {
    auto camera = client.find(uid);
    if (!camera || !camera->state) return std::nullopt;
    return CameraState::parse(*camera->state);
}

const std::string landscape(CameraContract::deviceUID);

// The app's feeder of the landscape camera, from this program, started.
struct Feeder {
    // The tests unpack these three fields by position as app, control and sink, so their order
    // matters.
    std::shared_ptr<mediaio::BusClient> app;
    std::shared_ptr<ManualQueue> control;
    std::shared_ptr<CameraSink> sink;
};
Feeder feedLandscape(const fs::path& socket) {
    // The sink is filled in afterwards because its environment is built from the client and queue
    // already held here.
    Feeder f{mediaio::BusClient::connect(socket), ManualQueue::create(), nullptr};
    f.sink = CameraSink::make(landscape, CameraContract::sinkStreamIndex, false,
                              CameraSink::Environment{CameraHAL(f.app), f.control, nullptr});
    f.sink->start();
    // Work on a ManualQueue is run by the test thread. Draining it here lets callers look at the
    // sink's binding or the client count straight away, without waiting.
    f.control->runUntilIdle();
    return f;
}

TEST(CameraExtensionProcess, ShowsThePlaceholderThenTheFedPictureThenThePlaceholderAgain) {
    Extension ext;
    auto watcher = CameraClient::connect(ext.socket);
    ASSERT_TRUE(waitFor([&] { return watcher.cameras().size() == 2; }));
    auto cameras = watcher.cameras();
    EXPECT_EQ(cameras[0].name, "Mirola Camera");
    EXPECT_EQ(cameras[1].name, "Mirola Portrait");

    auto camera = watcher.find("Mirola Camera");
    ASSERT_TRUE(camera);
    ASSERT_EQ(watcher.start(camera->id), mediaio::status::ok);
    auto first = watcher.next(2.0);
    ASSERT_TRUE(first);
    // Nothing has been fed yet, so the first frame has to be the placeholder. Comparing packed
    // rows keeps the buffer's stride out of it.
    EXPECT_EQ(rowsOf(*first->image), placeholderBytes()) << "the bundled placeholder, row for row";

    // The app's feeder, from this program.
    auto [app, control, sink] = feedLandscape(ext.socket);
    ASSERT_TRUE(sink->status().bound);
    auto fed = solid(0x5A);
    std::optional<mediaio::SampleBuffer> seen;
    // The picture is enqueued again on each round because placeholder frames may still come first.
    // The short time-out on next keeps the feeding going.
    ASSERT_TRUE(waitFor([&] {
        sink->enqueue(fed);
        seen = watcher.next(0.05);
        return seen && isSolid(*seen->image, 0x5A);
    }));
    auto state = stateOf(watcher, landscape);
    ASSERT_TRUE(state);
    // The one watcher is this test's own client, and the one sink client is the feeder.
    EXPECT_EQ(state->watchers, 1);
    EXPECT_EQ(state->sinkClients, 1);

    // Feeding stops: the last picture is repeated for a while, then the
    // placeholder comes back.
    int repeats = 0;
    bool placeholderAgain = false;
    // Fed pictures are counted and the wait goes on. The first frame that is anything else ends
    // it, so a wrong picture fails the check below at once instead of using up the five seconds.
    ASSERT_TRUE(waitFor(
        [&] {
            auto f = watcher.next(0.1);
            if (!f) return false;
            if (isSolid(*f->image, 0x5A)) {
                ++repeats;
                return false;
            }
            placeholderAgain = rowsOf(*f->image) == placeholderBytes();
            return true;
        },
        5.0));
    EXPECT_TRUE(placeholderAgain);
    EXPECT_GT(repeats, 10) << "the latest picture is shown again until it is too old";
    // Stopping also puts its work on the manual queue, so the queue is drained before the sink and
    // client go out of scope.
    sink->stop();
    control->runUntilIdle();
}

TEST(CameraExtensionProcess, StateCountsFollowClientsAndADeadClientIsDropped) {
    Extension ext;
    auto reader = CameraClient::connect(ext.socket);
    ASSERT_TRUE(waitFor([&] { return stateOf(reader, landscape).has_value(); }));
    EXPECT_EQ(stateOf(reader, landscape)->watchers, 0);

    // A call app in another process, reading frames until it is killed.
    auto callApp = std::make_unique<ChildProcess>(std::vector<std::string>{
        MIROLA_CAMERA_CLIENT_PATH, "save", "--socket", ext.socket, "--camera", "Mirola Camera", "--frames",
        "100000000", "--format", "none"});
    ASSERT_TRUE(waitFor([&] { return stateOf(reader, landscape)->watchers == 1; }));

    auto second = CameraClient::connect(ext.socket);
    ASSERT_EQ(second.start(second.find(landscape)->id), mediaio::status::ok);
    // Read without waiting: once start has returned, the new watcher must already be counted, here
    // from 1 to 2.
    EXPECT_EQ(stateOf(reader, landscape)->watchers, 2);
    EXPECT_EQ(stateOf(reader, std::string(CameraContract::portraitDeviceUID))->watchers, 0);

    auto [app, control, sink] = feedLandscape(ext.socket);
    EXPECT_EQ(stateOf(reader, landscape)->sinkClients, 1);

    // The killed client sends no stop, so the count can only fall from 2 to 1 if the extension
    // notices the lost client itself.
    callApp->kill();
    EXPECT_TRUE(waitFor([&] { return stateOf(reader, landscape)->watchers == 1; }));
    EXPECT_EQ(second.stop(), mediaio::status::ok);
    EXPECT_TRUE(waitFor([&] { return stateOf(reader, landscape)->watchers == 0; }));
    sink->stop();
    control->runUntilIdle();
    EXPECT_TRUE(waitFor([&] { return stateOf(reader, landscape)->sinkClients == 0; }));
    // The heartbeat went on the whole time.
    const uint64_t beat = stateOf(reader, landscape)->heartbeat;
    // Only growth past the sampled value counts, so a state that is still readable but no longer
    // updated fails after three seconds.
    EXPECT_TRUE(waitFor([&] { return stateOf(reader, landscape)->heartbeat > beat; }, 3.0));
}

// The camera client tool told to skip the placeholder: with nothing fed it
// gives up after its time-out; fed once it reads, it saves the first fed
// picture, not the placeholder the camera showed before it.
TEST(CameraExtensionProcess, TheClientToolSkipsThePlaceholderUntilAPictureIsFed) {
    Extension ext;
    auto reader = CameraClient::connect(ext.socket);
    ASSERT_TRUE(waitFor([&] { return stateOf(reader, landscape).has_value(); }));
    // Each call starts a new run of the tool for one raw frame, written into the extension's
    // temporary directory. The runs differ only in their time-out.
    auto save = [&](const std::string& timeout) {
        return std::make_unique<ChildProcess>(std::vector<std::string>{
            MIROLA_CAMERA_CLIENT_PATH, "save", "--socket", ext.socket, "--camera", "Mirola Camera", "--frames", "1",
            "--format", "raw", "--out", ext.dir.string(), "--timeout", timeout, "--skip-placeholder"});
    };
    // The tool's own limit of 1 makes it exit with status 1. The 60 here only bounds how long the
    // test waits for that exit.
    EXPECT_EQ(save("1")->waitFor(60), 1);
    EXPECT_FALSE(fs::exists(ext.dir / "frame-0001.bgra"));

    auto client = save("60");
    // The tool must be reading before the feed starts, otherwise it might never be shown a
    // placeholder to skip.
    ASSERT_TRUE(waitFor([&] { return stateOf(reader, landscape)->watchers == 1; }));
    auto [app, control, sink] = feedLandscape(ext.socket);
    auto fed = solid(0x5A);
    std::optional<int> status;
    // Feeding and polling for the exit share one loop. The status stays empty while the tool runs,
    // and the captured value is checked after the loop.
    ASSERT_TRUE(waitFor([&] {
        sink->enqueue(fed);
        return (status = client->waitFor(0.05)).has_value();
    }, 60));
    EXPECT_EQ(status, 0);
    std::ifstream in(ext.dir / "frame-0001.bgra", std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(saved, std::string(size_t(1920 * 1080 * 4), char(0x5A)));
    sink->stop();
    control->runUntilIdle();
}

TEST(CameraExtensionProcess, AFeederThatIsNotTheAppProgramIsRefused) {
    // The admitted program is a path that does not exist, so this test program is an ordinary
    // client here.
    Extension ext("/nonexistent/mirola");
    auto app = mediaio::BusClient::connect(ext.socket);
    CameraHAL hal(app);
    ASSERT_TRUE(waitFor([&] { return CameraHAL::camera(landscape, hal.all()).has_value(); }));
    const auto device = *CameraHAL::camera(landscape, hal.all());
    const uint32_t sinkStream = hal.streams(device.id).at(size_t(CameraContract::sinkStreamIndex));
    // The device and its sink stream can be listed by this client. It is the start of the stream
    // that is refused.
    EXPECT_EQ(app->startStream(device.id, sinkStream), mediaio::status::notAuthorized);
    auto reader = CameraClient::connect(ext.socket);
    EXPECT_EQ(stateOf(reader, landscape)->sinkClients, 0);
}

// The camera nodes PipeWire lists to any program, as pw-dump shows them.
std::set<std::string> listedCameras() {
    // Runs pw-dump afresh and reads up to the first empty line. The closing quote in the search
    // text keeps longer node names from matching, and the set counts a camera once even if several
    // nodes carry its name.
    ChildProcess dump({"/usr/bin/pw-dump"}, ChildProcess::Talk{});
    std::set<std::string> out;
    for (std::string line; !(line = dump.readLine()).empty();) {
        for (const char* name : {"Mirola Camera", "Mirola Portrait"})
            if (line.find(std::string("\"node.name\": \"") + name + "\"") != std::string::npos) out.insert(name);
    }
    dump.wait();
    return out;
}

// Both cameras listed, asking again a little later each time.
bool bothListed() {
    // Each try starts a new pw-dump, so the pause keeps the loop from launching them back to back
    // during the 30 seconds.
    return waitFor(
        [] {
            if (listedCameras().size() == 2) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            return false;
        },
        30);
}

// A desktop session starting the process before PipeWire, then restarting
// PipeWire under it: both cameras are listed each time the daemon is up.
TEST(CameraExtensionProcess, StartedBeforePipeWireItPublishesBothCamerasOnceItRunsAndAfterARestart) {
    if (!test::PrivatePipeWire::installed()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon is not installed";
    test::PrivatePipeWire pw(test::PrivatePipeWire::Start::later);
    // The process and pw-dump reach this daemon.
    test::useServerEnvironment(pw.environment());
    // Started after the environment is set and while the daemon is still down, which is the order
    // this test is about.
    Extension ext;
    ASSERT_TRUE(fs::exists(ext.socket)) << "the process did not start";

    if (!pw.start()) GTEST_SKIP() << "pipewire or wireplumber cannot start here";
    EXPECT_TRUE(bothListed()) << "not published once PipeWire started";
    // The extension process is left running, so it has to notice the new daemon and publish again
    // by itself.
    ASSERT_TRUE(pw.restart());
    EXPECT_TRUE(bothListed()) << "not published again after a restart";
}

}  // namespace
}  // namespace mirola
