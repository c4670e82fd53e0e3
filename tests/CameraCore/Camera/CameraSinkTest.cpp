/*
 * Exercises CameraSink against a camera bus. Most tests build a SinkRig, which puts test cameras,
 * a bus and the sink in one process; the last test runs the cameras in a child process started
 * from this same binary. The sink does its work on a ManualQueue, so a test calls start, stop or
 * rebindNow, then runs the queue, and only then reads status; periodic checks fire when the test
 * advances time by rebindInterval. Frames go in through enqueue and are read back at the provider
 * or, across processes, from the camera's source stream. Effects on the bus side arrive in their
 * own time and are polled with waitFor.
 */
#include "CameraCore/Camera/CameraSink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <cstdlib>

#include <gtest/gtest.h>

#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/Process/ProcessIdentity.h"
#include "Shared/CameraContract.h"
#include "tools/CameraBusTest/ChildProcess.h"
#include "tools/CameraBusTest/TestCameraProvider.h"

namespace mirola {
namespace {

using testkit::TestCameraProvider;
using testkit::TestDeviceConfig;
using testkit::waitFor;

const std::string landscapeUID(CameraContract::deviceUID);

// The path serves two roles: the rig's signer compares it with a client's executable, and
// startProvider launches it again as the child.
std::string selfExe() { return process::programOf(::getpid())->path.string(); }

// The bus as the sink sees it, counting the property reads it asks for.
struct CountingSystem final : mediaio::CameraSystem {
    explicit CountingSystem(mediaio::CameraSystemRef inner) : bus(std::move(inner)) {}
    bool hasProperty(mediaio::ObjectID o, const mediaio::PropertyAddress& a) override { return bus->hasProperty(o, a); }
    mediaio::Result<mediaio::PropertyValue> getProperty(mediaio::ObjectID o, const mediaio::PropertyAddress& a) override {
        // Only getProperty counts. Listener registrations and the values they deliver pass
        // uncounted, so a sink that learns of a change through a listener leaves this number
        // alone.
        ++reads;
        return bus->getProperty(o, a);
    }
    mediaio::Status setProperty(mediaio::ObjectID o, const mediaio::PropertyAddress& a,
                                const mediaio::PropertyValue& v) override {
        return bus->setProperty(o, a, v);
    }
    mediaio::Result<uint64_t> addPropertyListener(mediaio::ObjectID o, const mediaio::PropertyAddress& a,
                                                  std::shared_ptr<Queue> q, std::function<void()> h) override {
        return bus->addPropertyListener(o, a, std::move(q), std::move(h));
    }
    // The handler receives the new value itself, so whoever listens this way needs no getProperty
    // call after a change.
    mediaio::Result<uint64_t> addPropertyValueListener(mediaio::ObjectID o, const mediaio::PropertyAddress& a,
                                                       std::shared_ptr<Queue> q,
                                                       std::function<void(const mediaio::PropertyValue&)> h) override {
        return bus->addPropertyValueListener(o, a, std::move(q), std::move(h));
    }
    mediaio::Status removePropertyListener(uint64_t token) override { return bus->removePropertyListener(token); }
    mediaio::Result<mediaio::BufferQueueRef> copyBufferQueue(mediaio::ObjectID s) override {
        return bus->copyBufferQueue(s);
    }
    mediaio::Status startStream(mediaio::ObjectID d, mediaio::ObjectID s) override { return bus->startStream(d, s); }
    mediaio::Status stopStream(mediaio::ObjectID d, mediaio::ObjectID s) override { return bus->stopStream(d, s); }

    const mediaio::CameraSystemRef bus;
    std::atomic<int> reads{0};
};

// The in-process camera bus with test cameras, and a sink on a manual queue
// so every check runs exactly when the test moves time.
struct SinkRig {
    // By default the rig has the contract cameras, a signer that vouches for this program, and a
    // sink that goes on checking after stop.
    explicit SinkRig(std::vector<TestDeviceConfig> devices = TestCameraProvider::contractDevices(),
                     bool trusted = true, bool checksOnlyWhileWanted = false) {
        // The cameras come first because the bus is built around their provider. The work queue
        // already exists here, since member initializers run before the constructor body.
        cams = TestCameraProvider::make(std::move(devices), work, std::string(CameraContract::hostSigningID), false);
        mediaio::BusServerOptions options;
        const std::string me = selfExe();
        // The path is captured by value because the signer outlives this constructor. Returning
        // nullopt makes the bus refuse the sink's start with notAuthorized, which the "client not
        // the app" case relies on.
        options.signer = [trusted, me](const mediaio::ClientIdentity& id) -> std::optional<std::string> {
            if (trusted && id.executable == me) return std::string(CameraContract::hostSigningID);
            return std::nullopt;
        };
        bus = mediaio::CameraBus::inProcess(cams->provider(), options);
        // The counter wraps only the client given to the sink. What a test reads through
        // bus.client or otherClient() does not show up in reads.
        system = std::make_shared<CountingSystem>(bus.client);
        sink = CameraSink::make(landscapeUID, CameraContract::sinkStreamIndex, checksOnlyWhileWanted,
                                CameraSink::Environment{CameraHAL(system), control, nullptr});
    }
    // Another program on the same bus, such as a camera app.
    std::shared_ptr<mediaio::BusClient> otherClient() {
        // SOCK_SEQPACKET keeps message boundaries on the connected pair. One end goes to the
        // server and the other to the new client; neither is closed here.
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        bus.server->serve(pair[0]);
        return mediaio::BusClient::adopt(pair[1]);
    }
    // Removes before adding, so two devices with the same UID are not listed together. A failed
    // ASSERT leaves only this helper, and the calling test carries on.
    void replaceDevice(size_t index) {
        auto old = cams->device(index);
        ASSERT_EQ(cams->provider()->removeDevice(old), mediaio::status::ok);
        addLike(old);
    }
    // A device named and laid out as old, under a new id.
    void addLike(const std::shared_ptr<mediaio::Device>& old) {
        // Keeping the old deviceID() is what lets the sink find the replacement by UID. The empty
        // weak_ptr gives it no device source, while its streams below reuse the old streams'
        // sources.
        auto device = mediaio::Device::make(old->localizedName(), old->deviceID(), std::weak_ptr<mediaio::DeviceSource>());
        for (const auto& s : old->streams()) {
            device->addStream(mediaio::Stream::make(s->localizedName(), s->streamID(), s->direction(), s->source()));
        }
        // Added only once its streams are in place, so a check never sees the device half built.
        ASSERT_EQ(cams->provider()->addDevice(device), mediaio::status::ok);
    }

    std::shared_ptr<SerialQueue> work = SerialQueue::create("test.work");
    std::shared_ptr<ManualQueue> control = ManualQueue::create();
    std::shared_ptr<TestCameraProvider> cams;
    mediaio::CameraBus::InProcess bus;
    std::shared_ptr<CountingSystem> system;
    // Declared last and so destroyed first, while the bus and the control queue it uses still
    // exist.
    std::shared_ptr<CameraSink> sink;
};

// Only the first byte is set, and the tests tell frames apart by it.
PixelBufferRef picture(uint8_t value, int64_t width = 1920, int64_t height = 1080) {
    auto b = PixelBuffer::make(PixelFormat::bgra, width, height);
    b->data()[0] = value;
    return b;
}

TEST(CameraSink, EnqueuesOnlyWhileBoundAndDropsTheNewFrameWhenFull) {
    SinkRig rig;
    EXPECT_EQ(rig.sink->enqueue(picture(1)), SinkEnqueueResult::notBound);
    EXPECT_EQ(rig.sink->status(), SinkStatus{});

    rig.sink->start();
    rig.control->runUntilIdle();
    auto s = rig.sink->status();
    EXPECT_TRUE(s.wanted && s.bound && s.deviceListed);
    EXPECT_EQ(s.binds, 1);
    EXPECT_EQ(s.startStatus, 0);
    EXPECT_EQ(s.authorization, "authorized");
    // The expected id is looked up through bus.client, independently of the sink's own client.
    EXPECT_EQ(s.deviceID, CameraHAL(rig.bus.client).camera(landscapeUID, CameraHAL(rig.bus.client).all())->id);
    EXPECT_EQ(rig.cams->sinkStream(0)->streamingClients().size(), 1u);

    // The first frame fills the one-frame queue, so the second finds no room. A null picture gives
    // the same result as a full queue and also counts as dropped, which makes enqueued 1 and
    // dropped 2.
    EXPECT_EQ(rig.sink->enqueue(picture(1)), SinkEnqueueResult::enqueued);
    EXPECT_EQ(rig.sink->enqueue(picture(2)), SinkEnqueueResult::droppedFull) << "one-frame queue";
    EXPECT_EQ(rig.sink->enqueue(nullptr), SinkEnqueueResult::droppedFull) << "no sample";
    s = rig.sink->status();
    EXPECT_EQ(s.enqueued, 1);
    EXPECT_EQ(s.dropped, 2);
    auto got = rig.cams->consumeNext(0, 5.0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->image->data()[0], 1) << "the queued frame stays, the newer one is dropped";
    // 1 over 30 is a frame duration of one thirtieth of a second.
    EXPECT_EQ(got->timing.durationValue, 1);
    EXPECT_EQ(got->timing.durationTimescale, 30);

    rig.sink->stop();
    rig.control->runUntilIdle();
    EXPECT_EQ(rig.sink->enqueue(picture(3)), SinkEnqueueResult::notBound);
    // The counters survive stop, and the notBound attempt just above adds to neither: dropped is
    // still 2.
    s = rig.sink->status();
    EXPECT_FALSE(s.wanted || s.bound);
    EXPECT_EQ(s.enqueued, 1);
    EXPECT_EQ(s.dropped, 2);
    EXPECT_TRUE(waitFor([&] { return rig.cams->sinkStream(0)->streamingClients().empty(); }));
}

TEST(CameraSink, RepeatedCallsDoOnlyWhatTheStateAllows) {
    SinkRig rig;
    rig.sink->stop();
    rig.sink->rebindNow();
    rig.control->runUntilIdle();
    EXPECT_EQ(rig.sink->status().binds, 0) << "neither stop nor rebind starts a sink";

    // Both starts are queued before either runs, and the second finds nothing left to do, so binds
    // ends at 1.
    rig.sink->start();
    rig.sink->start();
    rig.control->runUntilIdle();
    EXPECT_EQ(rig.sink->status().binds, 1);

    // On a wanted sink rebindNow binds afresh even though the present binding is good: binds goes
    // from 1 to 2.
    rig.sink->rebindNow();
    rig.control->runUntilIdle();
    EXPECT_EQ(rig.sink->status().binds, 2);
    EXPECT_TRUE(rig.sink->status().bound);
    EXPECT_EQ(rig.cams->sinkStream(0)->streamingClients().size(), 1u) << "the old binding was let go";

    // A sink that goes away stops its stream on its own queue.
    rig.sink.reset();
    // Destroying the sink only queues the stop. Without this run the provider would go on listing
    // the client as streaming.
    rig.control->runUntilIdle();
    EXPECT_TRUE(waitFor([&] { return rig.cams->sinkStream(0)->streamingClients().empty(); }));
}

TEST(CameraSink, DeviceBackUnderANewIDIsReboundByTheNextCheck) {
    SinkRig rig;
    rig.sink->start();
    rig.control->runUntilIdle();
    const auto before = rig.sink->status();
    ASSERT_TRUE(before.bound);

    rig.replaceDevice(0);
    // One interval fires one check. It finds the same UID under another id and binds again, so
    // binds rises by exactly one.
    rig.control->advance(CameraSink::rebindInterval);
    const auto after = rig.sink->status();
    EXPECT_EQ(after.binds, before.binds + 1);
    EXPECT_TRUE(after.bound);
    ASSERT_TRUE(after.deviceID.has_value());
    EXPECT_NE(*after.deviceID, *before.deviceID);
    EXPECT_EQ(rig.sink->enqueue(picture(5)), SinkEnqueueResult::enqueued);

    // All well: further checks change nothing.
    rig.control->advance(3 * CameraSink::rebindInterval);
    EXPECT_EQ(rig.sink->status().binds, after.binds);
}

// While the camera is missing the sink retries every beat; the log tells the
// device list once, and again only when it changes.
TEST(CameraSink, AMissingCameraIsLoggedOncePerDeviceList) {
    SinkRig rig;
    auto landscape = rig.cams->device(0);
    ASSERT_EQ(rig.cams->provider()->removeDevice(landscape), mediaio::status::ok);
    log::CaptureLines lines;
    rig.sink->start();
    rig.control->runUntilIdle();
    // The attach from start and the four beats all meet the same device list, so they share a
    // single log line.
    rig.control->advance(4 * CameraSink::rebindInterval);
    EXPECT_FALSE(rig.sink->status().bound);
    EXPECT_EQ(lines.count("Orvanex camera sink: attach auth="), 1u);

    rig.addLike(landscape);
    rig.control->advance(CameraSink::rebindInterval);
    EXPECT_TRUE(rig.sink->status().bound);
    // The returned camera changes the list, which earns the second line.
    EXPECT_EQ(lines.count("Orvanex camera sink: attach auth="), 2u);
}

TEST(CameraSink, FailedAttachLeavesTheSinkUnboundAndSaysWhy) {
    // One row per way an attach can fail. An empty refuse lets the provider accept the start, an
    // empty startStatus means no start was tried, and listed also says whether the sink knows a
    // device id.
    struct Case {
        const char* name;
        std::vector<TestDeviceConfig> devices;
        bool trusted;
        std::optional<mediaio::Status> refuse;
        bool listed;
        std::optional<int32_t> startStatus;
        const char* logged;
    };
    const std::vector<Case> cases = {
        {"no device", {{"Other", "UID-X"}}, true, std::nullopt, false, std::nullopt, nullptr},
        {"one stream only", {{"Mirola Camera", landscapeUID, false}}, true, std::nullopt, true, std::nullopt,
         "Orvanex camera sink: stream index 1 missing, device has 1"},
        {"start refused", TestCameraProvider::contractDevices(), true, mediaio::status::illegalOperation, true,
         mediaio::status::illegalOperation, "Orvanex camera sink: start refused status="},
        {"client not the app", TestCameraProvider::contractDevices(), false, std::nullopt, true,
         mediaio::status::notAuthorized, "Orvanex camera sink: start refused status="},
    };
    for (const auto& c : cases) {
        // Opened before the rig so that it catches everything the rig logs, and renewed for each
        // case so that lines from an earlier case cannot match.
        log::CaptureLines lines;
        SinkRig rig(c.devices, c.trusted);
        if (c.refuse) rig.cams->refuseNextStart(*c.refuse);
        rig.sink->start();
        rig.control->runUntilIdle();
        const auto s = rig.sink->status();
        EXPECT_TRUE(s.wanted) << c.name;
        EXPECT_FALSE(s.bound) << c.name;
        // Only a successful attach counts as a bind; a refused start leaves binds at 0.
        EXPECT_EQ(s.binds, 0) << c.name;
        EXPECT_EQ(s.deviceListed, c.listed) << c.name;
        EXPECT_EQ(s.startStatus, c.startStatus) << c.name;
        EXPECT_EQ(s.deviceID.has_value(), c.listed) << c.name;
        EXPECT_TRUE(lines.contains("Orvanex camera sink: attach auth=authorized devices=[")) << c.name;
        if (c.logged) {
            EXPECT_TRUE(lines.contains(c.logged)) << c.name;
        }
        EXPECT_EQ(rig.sink->enqueue(picture(1)), SinkEnqueueResult::notBound) << c.name;
    }
}

TEST(CameraSink, ChecksAfterStopGoOnOnlyWhenAskedTo) {
    for (bool onlyWhileWanted : {true, false}) {
        SinkRig rig(TestCameraProvider::contractDevices(), true, onlyWhileWanted);
        rig.sink->start();
        rig.control->runUntilIdle();
        rig.sink->stop();
        rig.control->runUntilIdle();
        ASSERT_TRUE(rig.sink->status().deviceListed);

        // Removing the camera after stop shows whether checks still run: a checking sink turns
        // deviceListed to false, while one that no longer checks keeps the old true. Hence the
        // value expected below equals onlyWhileWanted.
        ASSERT_EQ(rig.cams->provider()->removeDevice(rig.cams->device(0)), mediaio::status::ok);
        rig.control->advance(CameraSink::rebindInterval);
        const auto s = rig.sink->status();
        // The portrait-style sink stops checking; the landscape-style one
        // keeps the status fresh without binding.
        EXPECT_EQ(s.deviceListed, onlyWhileWanted) << onlyWhileWanted;
        EXPECT_EQ(s.binds, 1) << onlyWhileWanted;
        EXPECT_FALSE(s.bound) << onlyWhileWanted;
    }
}

// A stopped sink keeps saying whether the camera runs somewhere: the bus tells
// it of each change, so it asks the bus nothing and its clock stops.
TEST(CameraSink, StoppedSinkHearsTheCameraStartAndStopWithoutAsking) {
    SinkRig rig;
    rig.sink->start();
    rig.control->runUntilIdle();
    rig.sink->stop();
    rig.control->runUntilIdle();
    // The beat after stop lets the sink settle. From then on no timer is pending, and the read
    // count taken below is the baseline for the rest of the test.
    rig.control->advance(CameraSink::rebindInterval);
    ASSERT_EQ(rig.sink->status().runningSomewhere, false);
    EXPECT_FALSE(rig.control->nextDeadline());
    const int reads = rig.system->reads;

    auto app = rig.otherClient();
    const auto ids = std::get<std::vector<uint32_t>>(app->getProperty(mediaio::systemObject, {mediaio::selector::devices}).value);
    const auto streams = std::get<std::vector<uint32_t>>(app->getProperty(ids.at(0), {mediaio::selector::streams}).value);
    // The app starts stream 0, the source, rather than the sink stream at index 1, so the sink
    // hears of use that is not its own.
    ASSERT_EQ(app->startStream(ids[0], streams.at(0)), mediaio::status::ok);
    EXPECT_TRUE(waitFor([&] {
        // The bus's notice lands on the control queue, which moves only when run, so each poll has
        // to drain it.
        rig.control->runUntilIdle();
        return rig.sink->status().runningSomewhere == true;
    }));
    rig.control->advance(3 * CameraSink::rebindInterval);
    EXPECT_EQ(rig.sink->status().runningSomewhere, true);

    app.reset();  // the app quits without stopping
    EXPECT_TRUE(waitFor([&] {
        rig.control->runUntilIdle();
        return rig.sink->status().runningSomewhere == false;
    }));
    rig.control->advance(3 * CameraSink::rebindInterval);
    EXPECT_EQ(rig.sink->status().runningSomewhere, false);
    // Both changes reached the sink without a single property read, even with time advanced by
    // three intervals after each.
    EXPECT_EQ(rig.system->reads, reads);
    EXPECT_FALSE(rig.sink->status().bound);

    // Started again, it checks its binding on the clock once more.
    rig.sink->start();
    rig.control->runUntilIdle();
    EXPECT_TRUE(rig.sink->status().bound);
    EXPECT_TRUE(rig.control->nextDeadline());
}

TEST(CameraSink, BadStreamStatusesQueueOneExtraCheckPerBeat) {
    log::CaptureLines lines;
    SinkRig rig;
    // Three refusals are spent as follows: the attach from start, its extra check, and the attach
    // of the next beat. The fourth attempt succeeds, so the log count goes from 2 to 4 and binds
    // ends at 1.
    rig.cams->refuseNextStart(mediaio::status::badStream, 3);
    rig.sink->start();
    rig.control->runUntilIdle();
    // The first refusal queues one extra check; the second, in the same
    // beat, queues none.
    EXPECT_EQ(lines.count("Orvanex camera sink: stream "), 2u);
    EXPECT_EQ(rig.sink->status().startStatus, mediaio::status::badStream);

    rig.control->advance(CameraSink::rebindInterval);
    // The beat clears the mark: its own attach is refused once more and earns
    // one extra check, which then binds.
    EXPECT_EQ(lines.count("Orvanex camera sink: stream "), 4u);
    EXPECT_TRUE(rig.sink->status().bound);
    EXPECT_EQ(rig.sink->status().binds, 1);
}

// Carries the socket path to the child. In an ordinary run it is unset, and that is what makes the
// Serve test skip itself.
constexpr const char* providerSocketVariable = "MIROLA_TEST_PROVIDER_SOCKET";

// The provider process of the test below: this same test program, started
// again to run only this, serves the test cameras until it is killed.
TEST(CameraSinkProviderProcess, Serve) {
    const char* path = std::getenv(providerSocketVariable);
    if (path == nullptr) GTEST_SKIP() << "runs only as the provider child of another test";
    testkit::serveContractCameras(path, selfExe());
}

// The filter is essential: without it the child would run the whole suite, including the test that
// starts a provider.
std::unique_ptr<testkit::ChildProcess> startProvider(const std::string& path) {
    return std::make_unique<testkit::ChildProcess>(
        std::vector<std::string>{selfExe(), "--gtest_filter=CameraSinkProviderProcess.Serve"},
        std::vector<std::string>{std::string(providerSocketVariable) + "=" + path});
}

TEST(CameraSink, FeedsACameraServedByAnotherProcessThatGoesAwayAndComesBack) {
    // mkdtemp writes the unique name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/mirola-sink-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/camera.sock";
    auto provider = startProvider(path);
    ASSERT_TRUE(provider->started());

    auto app = mediaio::BusClient::connect(path);
    auto watcher = mediaio::BusClient::connect(path);
    CameraHAL hal(app);
    // The child may not be serving yet, so the camera is polled for before the sink is made.
    ASSERT_TRUE(waitFor([&] { return hal.camera(landscapeUID, hal.all()).has_value(); }));
    auto control = ManualQueue::create();
    auto sink = CameraSink::make(landscapeUID, CameraContract::sinkStreamIndex, false,
                                 CameraSink::Environment{hal, control, nullptr});

    // A camera client reads the source stream as a call app would.
    auto watch = [&] {
        CameraHAL view(watcher);
        auto device = view.camera(landscapeUID, view.all());
        EXPECT_TRUE(device.has_value());
        const uint32_t source = view.streams(device->id).at(0);
        auto queue = watcher->copyBufferQueue(source).value;
        EXPECT_EQ(watcher->startStream(device->id, source), mediaio::status::ok);
        return queue;
    };
    // Sends the frame again on every pass, because a single one may be dropped while the queue is
    // full. Frames with another first byte are skipped until the wanted value shows up; the width
    // then confirms the picture kept its size.
    auto sendAndSee = [&](mediaio::BufferQueueRef queue, uint8_t value) {
        auto frame = picture(value);
        std::optional<mediaio::SampleBuffer> seen;
        const bool arrived = waitFor([&] {
            sink->enqueue(frame);
            seen = queue->dequeue();
            return seen.has_value() && seen->image->data()[0] == value;
        });
        return arrived && seen->image->width() == 1920;
    };

    sink->start();
    control->runUntilIdle();
    ASSERT_TRUE(sink->status().bound);
    const auto firstID = sink->status().deviceID;
    EXPECT_TRUE(sendAndSee(watch(), 11));

    provider->kill();
    // Waits until the client has noticed the loss, so that the enqueue below meets a dead
    // connection.
    ASSERT_TRUE(waitFor([&] { return !app->connected(); }));
    // The sink has not checked since the kill and still counts itself bound, so the result is
    // droppedFull and not notBound. The next beat clears the binding.
    EXPECT_EQ(sink->enqueue(picture(12)), SinkEnqueueResult::droppedFull) << "the queue went with the provider";
    control->advance(CameraSink::rebindInterval);
    EXPECT_FALSE(sink->status().deviceListed);
    EXPECT_FALSE(sink->status().bound);

    provider = startProvider(path);
    // The same client and hal find the camera again once a new provider serves the same path;
    // nothing is reconnected by hand.
    ASSERT_TRUE(waitFor([&] { return hal.camera(landscapeUID, hal.all()).has_value(); }));
    control->advance(CameraSink::rebindInterval);
    const auto s = sink->status();
    EXPECT_TRUE(s.bound);
    // binds carries on across the loss: one before the kill, one after.
    EXPECT_EQ(s.binds, 2);
    EXPECT_NE(s.deviceID, firstID);
    // watch() is called again because the earlier buffer queue belonged to the killed provider.
    EXPECT_TRUE(sendAndSee(watch(), 13));

    sink.reset();
    provider.reset();
    // Removed last, after the provider that serves the socket inside it has been let go.
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace mirola
