// The extension's cameras on a manual queue: clients join and leave through
// the provider model exactly as the bus makes them, and time moves only when
// the test says, so every timer firing is checked exactly.
#include <gtest/gtest.h>

#include <mutex>

#include "CameraExtension/OrvanexProviderSource.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Log/Log.h"
#include "Shared/CameraContract.h"

namespace mirola {
namespace {

using namespace mediaio;

// A hardware-side connection as the provider model sees one.
struct RecordingPeer : mediaio::detail::Peer {
    // Guards both vectors below. count() and last() also take it and return by value, so nothing a
    // caller holds points into a vector that may still grow.
    std::mutex mutex;
    std::vector<SampleBuffer> frames;
    std::vector<std::string> notices;  // state strings told
    // Both numbers are dropped, so frames are not told apart by origin. A test that watches a
    // single camera can read count() and last() as that camera's.
    void deliverSourceFrame(uint32_t, const SampleBuffer& sample, uint64_t) override {
        std::lock_guard lock(mutex);
        frames.push_back(sample);
    }
    void sinkBufferTaken(uint32_t) override {}
    void propertiesChanged(uint32_t, const std::vector<PropertyAddress>&,
                           const std::vector<PropertyValue>& values) override {
        std::lock_guard lock(mutex);
        for (const auto& v : values) {
            // Values of other types are skipped and the property addresses are not looked at, so
            // notices keeps the strings in the order they were told.
            if (auto* text = std::get_if<std::string>(&v)) notices.push_back(*text);
        }
    }
    void devicesChanged() override {}
    size_t count() {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    // Null until the first frame has come. Tests compare the result with the buffer they pushed,
    // which checks for the same buffer, not for equal pixels.
    PixelBufferRef last() {
        std::lock_guard lock(mutex);
        return frames.empty() ? nullptr : frames.back().image;
    }
};

// Each call makes a new buffer, so two frames of the same size still differ when a test asks which
// one came out.
PixelBufferRef frame(int64_t width, int64_t height, PixelFormat format = PixelFormat::bgra) {
    return PixelBuffer::make(format, width, height);
}

// Holds one provider with its cameras, the queue that drives them and the peer that records what
// they send. Tests make a new one per scenario, so counters, client ids and time start over.
struct Rig {
    // The body can use queue and peer although they are declared further down, because their
    // member initializers run before it. The build number reappears as b= in the state string.
    explicit Rig(int64_t build = 0) {
        DeviceSourceSettings settings;
        settings.queue = queue;
        // The clock belongs to the same queue as the timers. With any other clock, a frame's age
        // and the beat count would not follow advance().
        settings.clock = queue->clock();
        settings.extensionBuild = build;
        settings.placeholderResource = "/nonexistent/placeholder.bgra";
        provider = OrvanexProviderSource::make(CameraContract::devices(), settings);
        // The peer is added before time moves, so notices holds the very first beat as well.
        provider->provider()->addPeer(peer);
    }

    OrvanexDeviceSource& camera(size_t i = 0) { return *provider->deviceSources().at(i); }

    // What the bus does when a client starts a stream: ask the source, start
    // the stream for its first client, then list the client.
    std::optional<std::string> join(const std::shared_ptr<Stream>& stream, std::optional<std::string> signingID = {},
                                    int32_t pid = 4242) {
        // Ids run client-1, client-2 and so on within one Rig. A refused client uses up a number
        // too.
        StreamClient client{"client-" + std::to_string(++nextClient), ClientIdentity{pid, 1000, "/usr/bin/x"},
                            std::move(signingID)};
        auto source = stream->source();
        // A refused client is neither started nor listed, so the state string stays as it was.
        if (!source->authorizedToStartStream(client)) return std::nullopt;
        // This check has to come before addClient: once the client is listed the list is no longer
        // empty, and the source would not be started.
        if (stream->streamingClients().empty()) source->startStream();
        stream->addClient(client, peer);
        // Runs work that is already due without moving the clock, so a new watcher's first frame
        // is there when join returns.
        queue->runUntilIdle();
        return client.clientID;
    }
    void leave(const std::shared_ptr<Stream>& stream, const std::string& id) {
        // The reverse of join: the client is removed first, so an empty list means it was the last
        // one and the source can stop.
        stream->removeClient(id);
        if (stream->streamingClients().empty()) stream->source()->stopStream();
        queue->runUntilIdle();
    }
    std::string feedClient(size_t i = 0) {
        // Joins with the host's signing id because a sink admits no other. The result is
        // dereferenced at once, so this works only while that id is admitted.
        return *join(camera(i).sinkStream()->stream(), std::string(CameraContract::hostSigningID));
    }
    std::string watch(size_t i = 0) { return *join(camera(i).sourceStream()->stream()); }
    bool push(const std::string& client, PixelBufferRef image, size_t i = 0) {
        // The result says only that the stream took the buffer, not that the camera shows it: a
        // frame of the wrong size gives true here and is then counted in droppedSize. The sequence
        // number rises over all clients and cameras of the Rig.
        const bool taken = camera(i).sinkStream()->stream()->pushSinkBuffer(client, SampleBuffer{std::move(image), SampleTiming{}}, ++seq);
        queue->runUntilIdle();
        return taken;
    }
    // Reads the property afresh, so the answer can be newer than the last notice. In the tests b
    // follows the build given to Rig, w the watchers, s whether the sink is fed, and h the seconds
    // passed.
    std::string state(size_t i = 0) {
        const std::string name(CameraContract::statePropertyName);
        auto value = camera(i).deviceProperties({name}).at(name).value;
        return std::get<std::string>(value);
    }

    // The clock starts at 100, so deadlines are absolute: after advance(10.0) it stands at 110.
    std::shared_ptr<ManualQueue> queue = ManualQueue::create(100.0);
    std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
    // Declared after queue and peer, so it is destroyed before them.
    std::shared_ptr<OrvanexProviderSource> provider;
    int nextClient = 0;
    uint64_t seq = 0;
};

TEST(OrvanexDeviceSource, WithoutClientsOnlyTheHeartbeatRuns) {
    log::CaptureLines lines;
    Rig rig(42);
    ASSERT_EQ(rig.provider->provider()->devices().size(), 2u);
    EXPECT_EQ(rig.state(), "v=1;b=42;w=0;s=0;h=0");
    rig.queue->advance(10.0);
    EXPECT_EQ(rig.state(), "v=1;b=42;w=0;s=0;h=10");
    EXPECT_EQ(rig.state(1), "v=1;b=42;w=0;s=0;h=10");
    // A beat alone is told every other second, both cameras on the same
    // beats, and the queue wakes only for those; a read between them finds
    // the count of every second.
    EXPECT_EQ(rig.peer->notices, (std::vector<std::string>{
                                     "v=1;b=42;w=0;s=0;h=2", "v=1;b=42;w=0;s=0;h=2", "v=1;b=42;w=0;s=0;h=4",
                                     "v=1;b=42;w=0;s=0;h=4", "v=1;b=42;w=0;s=0;h=6", "v=1;b=42;w=0;s=0;h=6",
                                     "v=1;b=42;w=0;s=0;h=8", "v=1;b=42;w=0;s=0;h=8", "v=1;b=42;w=0;s=0;h=10",
                                     "v=1;b=42;w=0;s=0;h=10"}));
    // Now is 110 and the next told beat is two seconds on. A timer for the untold second would
    // show up here as 111.
    EXPECT_EQ(rig.queue->nextDeadline(), 112.0);
    rig.queue->advance(1.0);
    EXPECT_EQ(rig.state(), "v=1;b=42;w=0;s=0;h=11");
    // Still the ten from before: five told beats for each of two cameras. Second 11 shows in the
    // read above but sent no notice.
    EXPECT_EQ(rig.peer->notices.size(), 10u);
    EXPECT_FALSE(rig.camera().ticking());
    EXPECT_FALSE(rig.camera().consuming());
    EXPECT_EQ(rig.peer->count(), 0u);
    EXPECT_FALSE(lines.contains("counters"));
    // A change of clients is told at once, between two notice beats too.
    rig.queue->advance(0.5);
    // The clock stands at 111.5, halfway between beats, and h still gives whole seconds, 11.
    const std::string id = rig.watch();
    EXPECT_EQ(rig.peer->notices.back(), "v=1;b=42;w=1;s=0;h=11");
    rig.leave(rig.camera().sourceStream()->stream(), id);
    EXPECT_EQ(rig.peer->notices.back(), "v=1;b=42;w=0;s=0;h=11");
}

TEST(OrvanexDeviceSource, AWatcherGetsThePlaceholderThirtyTimesASecondWithoutCopies) {
    log::CaptureLines lines;
    Rig rig;
    const std::string id = rig.watch();
    // The first tick comes at once, and the count shows before the next beat.
    EXPECT_TRUE(rig.camera().ticking());
    EXPECT_EQ(rig.peer->count(), 1u);
    EXPECT_EQ(rig.state(), "v=1;b=0;w=1;s=0;h=0");
    rig.queue->advance(1.0);
    // One tick at once plus thirty in the second make 31. The last falls right on the end of the
    // second, where rounding of 1/30 may push it just past, hence 30 is allowed.
    EXPECT_GE(rig.camera().counters().sentPlaceholder, 30u);
    EXPECT_LE(rig.camera().counters().sentPlaceholder, 31u);
    // Every placeholder frame is the one painted buffer, handed on as is.
    EXPECT_EQ(rig.peer->last(), rig.camera().placeholder());
    EXPECT_FALSE(lines.contains("counters"));

    rig.queue->advance(9.0);
    // Ten seconds have passed since the start, and the line was not there after one. The text ends
    // in the leading digit only, so a total of 300 or 301 both match.
    EXPECT_TRUE(lines.contains("counters consumed=0 sentLive=0 sentFill=0 sentPlaceholder=3"));
    EXPECT_TRUE(lines.contains("droppedSize=0 device=Mirola Camera"));

    rig.leave(rig.camera().sourceStream()->stream(), id);
    EXPECT_FALSE(rig.camera().ticking());
    const size_t seen = rig.peer->count();
    // The count is taken after leaving, so one late tick in this second would fail the test. The
    // heartbeat goes on regardless and reaches 11.
    rig.queue->advance(1.0);
    EXPECT_EQ(rig.peer->count(), seen);
    EXPECT_EQ(rig.state(), "v=1;b=0;w=0;s=0;h=11");
}

TEST(OrvanexDeviceSource, AFedFrameGoesLiveThenRepeatsUntilItIsTooOldThenThePlaceholder) {
    Rig rig;
    const std::string feeder = rig.feedClient();
    EXPECT_TRUE(rig.camera().consuming());
    EXPECT_EQ(rig.state(), "v=1;b=0;w=0;s=1;h=0");

    // Accepted while nobody watches: kept, and shown by the first tick.
    auto early = frame(1920, 1080);
    ASSERT_TRUE(rig.push(feeder, early));
    EXPECT_EQ(rig.camera().counters().consumed, 1u);
    rig.queue->advance(0.5);
    rig.watch();
    EXPECT_EQ(rig.peer->last(), early);
    // A kept frame counts as fill even the first time it is shown. Live is for a frame that
    // arrives while someone watches.
    EXPECT_EQ(rig.camera().counters().sentFill, 1u);

    // A live frame goes out at once, as the very buffer, and the tick after
    // it sends no filler.
    rig.queue->advance(1.0 / 60);
    auto live = frame(1920, 1080);
    ASSERT_TRUE(rig.push(feeder, live));
    EXPECT_EQ(rig.peer->last(), live);
    EXPECT_EQ(rig.camera().counters().sentLive, 1u);
    const auto fills = rig.camera().counters().sentFill;
    const size_t sent = rig.peer->count();
    rig.queue->advance(1.0 / 30);
    EXPECT_EQ(rig.peer->count(), sent) << "the tick after a live frame stays quiet";
    EXPECT_EQ(rig.camera().counters().sentFill, fills);

    // The live frame is now about 1.33 seconds old and still repeated. Another 0.3 makes it about
    // 1.63 and the placeholder is back, so the age limit lies between the two.
    rig.queue->advance(1.3);
    EXPECT_EQ(rig.peer->last(), live);
    EXPECT_EQ(rig.camera().counters().sentPlaceholder, 0u);
    rig.queue->advance(0.3);
    EXPECT_EQ(rig.peer->last(), rig.camera().placeholder());
    EXPECT_GT(rig.camera().counters().sentPlaceholder, 0u);
}

TEST(OrvanexDeviceSource, OnlyTheCamerasOwnSizesInBGRAAreTaken) {
    // The first camera also takes the portrait size, while the second takes only 1080x1440. Width
    // and height are not interchangeable: 1440x1080 is dropped.
    struct Case {
        size_t camera;
        int64_t width, height;
        PixelFormat format;
        bool taken;
    } cases[] = {
        {0, 1920, 1080, PixelFormat::bgra, true},    {0, 1080, 1440, PixelFormat::bgra, true},
        {0, 1280, 720, PixelFormat::bgra, false},    {0, 1920, 1080, PixelFormat::yuv422, false},
        {1, 1080, 1440, PixelFormat::bgra, true},    {1, 1920, 1080, PixelFormat::bgra, false},
        {1, 1440, 1080, PixelFormat::bgra, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "camera " << c.camera << " " << c.width << "x" << c.height);
        Rig rig;
        // The watcher comes first, because a good frame is counted in sentLive only while someone
        // watches. Its first tick also leaves a placeholder in last() for the cases where the
        // frame is dropped.
        rig.watch(c.camera);
        const std::string feeder = *rig.join(rig.camera(c.camera).sinkStream()->stream(),
                                             std::string(CameraContract::hostSigningID));
        auto image = frame(c.width, c.height, c.format);
        // True for the dropped cases as well: the camera consumes the buffer and only then judges
        // its size and format.
        ASSERT_TRUE(rig.push(feeder, image, c.camera));
        const auto counters = rig.camera(c.camera).counters();
        EXPECT_EQ(counters.consumed, 1u);
        EXPECT_EQ(counters.droppedSize, c.taken ? 0u : 1u);
        EXPECT_EQ(counters.sentLive, c.taken ? 1u : 0u);
        EXPECT_EQ(rig.peer->last() == image, c.taken);
    }
}

TEST(OrvanexDeviceSource, OnlyTheAppMayFeedACamera) {
    // One id has the right one's beginning with more after it, another is one letter short, so a
    // match on a prefix in either direction would be caught. A missing id is logged as nil.
    struct Case {
        std::optional<std::string> signingID;
        bool admitted;
        const char* line;
    } cases[] = {
        {std::nullopt, false, "sink authorize signingID=nil pid=77"},
        {std::string("ex.mirola.mac.other"), false, "sink authorize signingID=ex.mirola.mac.other pid=77"},
        {std::string("ex.mirola.ma"), false, "sink authorize signingID=ex.mirola.ma pid=77"},
        {std::string("ex.mirola.mac"), true, "sink authorize signingID=ex.mirola.mac pid=77"},
    };
    for (const auto& c : cases) {
        // Captured anew for each case, so a line logged for an earlier client cannot satisfy this
        // one.
        log::CaptureLines lines;
        Rig rig;
        EXPECT_EQ(rig.join(rig.camera().sinkStream()->stream(), c.signingID, 77).has_value(), c.admitted);
        EXPECT_TRUE(lines.contains(c.line)) << c.line;
        EXPECT_EQ(rig.state(), c.admitted ? "v=1;b=0;w=0;s=1;h=0" : "v=1;b=0;w=0;s=0;h=0");
    }
    // Watching needs no trust.
    Rig rig;
    EXPECT_TRUE(rig.join(rig.camera().sourceStream()->stream()).has_value());
}

TEST(OrvanexDeviceSource, TheSourceFormatIndexSwitchesTo2vuyAndRefusesIndexesItLacks) {
    log::CaptureLines lines;
    Rig rig;
    auto& source = *rig.camera().sourceStream();
    const std::string index(property::streamActiveFormatIndex);
    auto set = [&](int64_t i) { return source.setStreamProperties({{index, PropertyState{i, false}}}); };
    auto active = [&] { return std::get<int64_t>(source.streamProperties({index}).at(index).value); };

    EXPECT_EQ(source.formats().size(), 2u);
    EXPECT_EQ(set(1), status::ok);
    EXPECT_TRUE(lines.contains("active format 1"));
    // With two formats the valid indexes are 0 and 1, so these lie just outside at both ends. The
    // set still answers ok; the refusal shows only in the log and in the index staying at 1.
    for (int64_t bad : {2, -1}) {
        EXPECT_EQ(set(bad), status::ok);
        EXPECT_TRUE(lines.contains("refused active format index " + std::to_string(bad)));
        EXPECT_EQ(active(), 1);
    }
    // Nobody feeds the camera, so this frame is the placeholder, which must follow the chosen
    // format too.
    rig.watch();
    auto sent = rig.peer->last();
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->format(), PixelFormat::yuv422);
    EXPECT_EQ(sent->width(), 1920);
    EXPECT_EQ(sent->attachment(pixelattach::yCbCrMatrix), std::string(pixelattach::itu709));
}

TEST(OrvanexDeviceSource, StaysWithOneFeederAndForgetsOneThatLeavesMidRequest) {
    Rig rig;
    rig.watch();
    const std::string a = rig.feedClient();
    const std::string b = rig.feedClient();
    rig.queue->advance(1.0 / 60);
    EXPECT_EQ(rig.camera().currentSinkClient(), a);
    // A request to A is outstanding although A has not pushed anything yet.
    EXPECT_EQ(rig.camera().inFlightSinkClient(), a);

    // B's frames wait in its queue; A's are taken, again and again.
    auto fromB = frame(1920, 1080);
    // The push succeeds because B's own queue has room for the one buffer, not because the camera
    // asked B for it.
    EXPECT_TRUE(rig.push(b, fromB));
    for (int i = 0; i < 3; ++i) {
        auto fromA = frame(1920, 1080);
        EXPECT_TRUE(rig.push(a, fromA));
        // Filler ticks that fall in these steps do not disturb the check, since they repeat the
        // newest frame, which is A's.
        rig.queue->advance(1.0 / 60);
        EXPECT_EQ(rig.peer->last(), fromA);
    }
    EXPECT_EQ(rig.camera().currentSinkClient(), a);

    // A leaves with a request outstanding: the next cycle turns to B.
    EXPECT_EQ(rig.camera().inFlightSinkClient(), a);
    // Were the outstanding request not forgotten here, the camera would go on waiting for a client
    // that is gone and B would not get its turn.
    rig.leave(rig.camera().sinkStream()->stream(), a);
    rig.queue->advance(1.0 / 60);
    EXPECT_EQ(rig.camera().currentSinkClient(), b);
    // This is the buffer B pushed before A's three, held in its queue until now.
    EXPECT_EQ(rig.peer->last(), fromB);

    rig.leave(rig.camera().sinkStream()->stream(), b);
    EXPECT_FALSE(rig.camera().consuming());
    EXPECT_EQ(rig.camera().currentSinkClient(), std::nullopt);
    EXPECT_EQ(rig.camera().inFlightSinkClient(), std::nullopt);
}

TEST(OrvanexDeviceSource, PropertiesOfDevicesStreamsAndProvider) {
    Rig rig;
    auto& cam = rig.camera(1);
    auto props = cam.deviceProperties({std::string(property::deviceTransportType), std::string(property::deviceModel)});
    EXPECT_EQ(std::get<int64_t>(props.at(std::string(property::deviceTransportType)).value), int64_t(fourCC("virt")));
    EXPECT_EQ(std::get<std::string>(props.at(std::string(property::deviceModel)).value), "Mirola Portrait");

    auto device = cam.device();
    EXPECT_EQ(device->deviceID(), CameraContract::portraitDeviceUID);
    auto streams = device->streams();
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(streams[0]->streamID(), CameraContract::portraitSourceStreamUID);
    EXPECT_EQ(streams[0]->localizedName(), "Mirola Portrait.Video");
    // Looks the sink up through the shared constant, while the next line uses plain 1. Together
    // they pin the order, source first and sink second, for clients that find the sink by index.
    EXPECT_EQ(streams[size_t(CameraContract::sinkStreamIndex)]->streamID(), CameraContract::portraitSinkStreamUID);
    EXPECT_EQ(streams[1]->localizedName(), "Mirola Portrait.Sink");
    EXPECT_EQ(streams[1]->sinkQueueSize(), 1u);

    // Asks for whatever the sink lists as available, so the lookups below also prove that these
    // properties are listed.
    auto sink = cam.sinkStream()->streamProperties(cam.sinkStream()->availableProperties());
    EXPECT_EQ(std::get<int64_t>(sink.at(std::string(property::streamSinkBufferQueueSize)).value), 1);
    EXPECT_EQ(std::get<int64_t>(sink.at(std::string(property::streamSinkBuffersRequiredForStartup)).value), 1);
    EXPECT_DOUBLE_EQ(std::get<double>(sink.at(std::string(property::streamFrameDuration)).value), 1.0 / 30);
    // An assert, not an expect, because the next lines index the first element.
    ASSERT_EQ(cam.sinkStream()->formats().size(), 1u);
    EXPECT_EQ(cam.sinkStream()->formats()[0].pixelFormat, CameraContract::pixelFormat);
    EXPECT_EQ(cam.sinkStream()->formats()[0].height, 1440);

    const std::string manufacturer(property::providerManufacturer);
    EXPECT_EQ(std::get<std::string>(rig.provider->providerProperties({manufacturer}).at(manufacturer).value), "Mirola");
}

}  // namespace
}  // namespace mirola
