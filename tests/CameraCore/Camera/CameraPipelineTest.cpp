/*
 * Drives the camera pipeline from incoming picture to virtual camera: which phone is chosen, when
 * JPEGs are decoded, what the landscape and portrait feeds show, and how two phones become one
 * program. Most tests use PipelineRig, where posts arrive through the real frame port but timers
 * move only when the test advances the manual queue. Order therefore matters: post, advance, then
 * read counters or pixels. The stop test instead lets the pipeline make its own queues, so it
 * polls in real time. Demand, from a watcher, a program reader or a tap, decides whether work is
 * done at all.
 */
#include "CameraCore/Camera/CameraPipeline.h"

#include <cstring>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "Platform/Json/Json.h"
#include "tests/CameraCore/Camera/PipelineRig.h"

namespace mirola {
namespace {

using namespace pipelinetest;

// Carries no picture bytes. The choice functions are told apart by receivedAt alone, so each frame
// in a batch needs its own time.
ReceivedFrame frame(std::string device, double at) {
    ReceivedFrame f;
    f.device = std::move(device);
    f.receivedAt = at;
    return f;
}

VantryScene sceneOf(std::vector<std::string> cameras, std::optional<std::string> main = {},
                    std::optional<std::string> cut = {}) {
    VantryScene s;
    s.cameras = std::move(cameras);
    s.main = std::move(main);
    s.cut = std::move(cut);
    return s;
}

// The batch holds phone a at 1 and 3 and phone b at 2, so a result of 3 means a's newest, and 1
// would mean an outdated frame was picked. Take cameras b and a with a seated: single is 3, from
// the seated phone, while preview is 2 and the target is b, from the first scene camera.
TEST(CameraPipelineChoice, WhichPictureIsShown) {
    const std::vector<ReceivedFrame> batch{frame("a", 1), frame("b", 2), frame("a", 3)};
    struct Case {
        const char* name;
        VantryScene scene;
        std::vector<std::string> seated;
        std::optional<double> single;   // receipt time of the chosen frame
        std::optional<double> preview;
        // The device is named even when it sends nothing: seated phone c has no frame in the batch
        // but is still the target.
        std::optional<std::string> target;
    } cases[] = {
        {"no scene, nobody seated: the newest of the batch", sceneOf({}), {}, 3, 3, std::nullopt},
        {"no scene: the first seated phone, newest first", sceneOf({}), {"a", "b"}, 3, 3, "a"},
        {"scene camera sending", sceneOf({"b"}), {"a", "b"}, 2, 2, "b"},
        {"scene camera not sending: first seated", sceneOf({"c"}), {"a", "b"}, 3, 3, "a"},
        {"seated phone without a frame in the batch: nothing", sceneOf({}), {"c"}, std::nullopt, std::nullopt, "c"},
        {"two cameras: the first, shown alone only when it sends", sceneOf({"b", "a"}), {"a"}, 3, 2, "b"},
        {"two cameras with a main", sceneOf({"b", "a"}, "a"), {}, std::nullopt, 3, "a"},
        {"a main outside the cameras is ignored", sceneOf({"b", "a"}, "z"), {}, std::nullopt, 2, "b"},
        {"the cut wins", sceneOf({"b", "a"}, "b", "a"), {}, std::nullopt, 3, "a"},
    };
    for (const auto& c : cases) {
        auto single = CameraPipeline::singleSource(batch, c.scene, c.seated);
        auto preview = CameraPipeline::previewSource(batch, c.scene, c.seated);
        // With nobody seated, an empty single means "not checked here". Rows such as "the cut
        // wins" test only the preview and the target.
        if (c.single || !c.seated.empty()) {
            EXPECT_EQ(single ? std::optional<double>(single->receivedAt) : std::nullopt, c.single) << c.name;
        }
        EXPECT_EQ(preview ? std::optional<double>(preview->receivedAt) : std::nullopt, c.preview) << c.name;
        EXPECT_EQ(CameraPipeline::mountTarget(c.scene, c.seated), c.target) << c.name;
    }
    EXPECT_FALSE(CameraPipeline::singleSource({}, sceneOf({}), {}));
    // In these four cases the answer is true exactly when both arguments are equal, and two absent
    // devices count as equal. An absent one does not match a named one.
    EXPECT_TRUE(CameraPipeline::takesMount(std::nullopt, std::nullopt));
    EXPECT_FALSE(CameraPipeline::takesMount(std::nullopt, "a"));
    EXPECT_TRUE(CameraPipeline::takesMount("a", "a"));
    EXPECT_FALSE(CameraPipeline::takesMount("b", "a"));
}

TEST(CameraPipeline, BeforeStartEveryReaderIsEmpty) {
    auto frames = ManualQueue::create();
    // One manual queue serves all three roles and the clock, so work posted by mistake would stay
    // visible in pendingCount(). The HAL has no camera system behind it.
    auto p = CameraPipeline::make({CameraHAL(std::shared_ptr<mediaio::CameraSystem>()), frames, frames, frames,
                                   frames->clock()});
    EXPECT_TRUE(p->seatedDevices().empty());
    EXPECT_FALSE(p->isStreaming());
    EXPECT_FALSE(p->lastMount());
    EXPECT_EQ(p->newestFrame().received, 0);
    EXPECT_FALSE(p->cameraWatched());
    p->setScene(sceneOf({"a", "b"}));
    EXPECT_FALSE(p->vantryActive());
    EXPECT_FALSE(p->program());
    EXPECT_EQ(p->statsSnapshot(), CameraStats{});
    int taps = 0;
    p->setLocalFrameTap([&](auto&&...) { ++taps; });
    // The tap runs inside this call, without the queue being pumped, and the picture is kept for
    // newestLocal() although the pipeline never started.
    p->localFrame(PixelBuffer::make(PixelFormat::bgra, 64, 36), "this-computer", 1);
    EXPECT_EQ(taps, 1);
    EXPECT_TRUE(p->newestLocal());
    EXPECT_EQ(frames->pendingCount(), 0u) << "no signal before start";
}

// The threads of this process, by kernel id.
std::set<std::string> threadIDs() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(entry.path().filename());
    return ids;
}

// The app's quit stops the shared pipeline: its port closes, and every thread
// it made (its queues, the frame port's, its cameras', the decode crew) is
// joined before stop() returns, with a connection open and program pictures
// decoded on the crew.
TEST(CameraPipeline, StopClosesThePortAndJoinsEveryThreadItMade) {
    // Taken before the pipeline exists, because the check after stop() compares whole sets: a
    // thread left over, or one started by the test itself in between, would make them differ.
    const auto before = threadIDs();
    auto p = CameraPipeline::make({CameraHAL(std::shared_ptr<mediaio::CameraSystem>()), nullptr, nullptr, nullptr,
                                   nullptr});
    CameraPipelineConfig config;
    // Port 0 lets the system choose a free port. The real one is known only once the listener is
    // bound, hence the wait for framePort() below.
    config.port = 0;
    config.gate = testGate();
    p->start(config);
    ASSERT_TRUE(testkit::waitFor([&] { return p->framePort().has_value(); }));
    const uint16_t port = *p->framePort();
    p->setScene(sceneOf({"phone-a", "phone-b"}));
    p->setKeepComposing(true);
    ASSERT_EQ(postFrame(port, tokenFor('a'), blocksJpeg(640, 360, red, red)), 200);
    ASSERT_EQ(postFrame(port, tokenFor('b'), blocksJpeg(640, 360, blue, blue)), 200);
    ASSERT_TRUE(testkit::waitFor([&] { return p->program() != nullptr; }, 10)) << "decoded on the crew";
    // A plain connection that never sends a request. stop() must finish although this client stays
    // connected and silent, so it is closed only at the end of the test.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);

    p->stop();
    // The kernel lists a thread for a moment after its join has returned.
    EXPECT_TRUE(testkit::waitFor([&] { return threadIDs() == before; }, 5)) << "a thread of the pipeline still runs";
    // The port number was copied before stop(), since framePort() is empty from here on. The post
    // below then gets status 0, meaning no answer, rather than an HTTP error.
    EXPECT_FALSE(p->framePort());
    EXPECT_EQ(postFrame(port, tokenFor('a'), blocksJpeg(640, 360, red, red)), 0) << "the port is closed";
    // stop() is final: a later start() with the same config is ignored, so a new run needs a new
    // pipeline.
    p->start(config);
    EXPECT_FALSE(p->isStarted()) << "stopped for good";
    ::close(held);
}

TEST(CameraPipeline, OnePictureReachesBothCamerasDecodedOnce) {
    PipelineRig rig;
    const uint16_t port = rig.port();
    rig.pipeline->start(CameraPipelineConfig{});
    EXPECT_EQ(rig.port(), port) << "a second start does nothing";
    rig.advance(1.0);  // sinks start and bind; the card fills in
    ASSERT_TRUE(rig.pipeline->landscape().sink->status().bound);
    ASSERT_TRUE(rig.pipeline->portrait().sink->status().bound);
    EXPECT_EQ(rig.pipeline->landscape().counters().feed, CameraPipeline::FeedKind::card);
    struct Case {
        const char* mount;
        int width, height;
        PixelSize landscape;
    } cases[] = {
        {"lr", 1280, 720, {1920, 1080}},
        {"pu", 720, 1280, {1080, 1440}},  // upright passes through on 1080 x 1440
    };
    // Counts the good JPEGs posted. Both feeds must match it after each post, so a picture decoded
    // twice for one feed, or skipped by it, fails at once.
    int64_t shown = 0;
    for (const auto& c : cases) {
        ASSERT_EQ(rig.post('a', blocksJpeg(c.width, c.height, red, blue), c.mount), 200) << c.mount;
        ++shown;
        EXPECT_EQ(rig.pipeline->landscape().counters().decodes, shown) << c.mount;
        EXPECT_EQ(rig.pipeline->portrait().counters().decodes, shown) << c.mount;
        EXPECT_EQ(rig.pipeline->landscape().counters().sourceSize,
                  std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(rig.pipeline->lastMount(), c.mount);
        // A picture that met a full sink queue is the held one: the next
        // keep-fed step sends it.
        rig.advance(0.3);
        for (size_t cam = 0; cam < 2; ++cam) {
            // The portrait camera expects 1080x1440 for both mounts; only the landscape camera
            // changes its size with the picture.
            const PixelSize want = cam == 0 ? c.landscape : PixelSize{1080, 1440};
            // The picture's middle row, a little in from its centre on each side.
            const PixelRect fit = CompositorGeometry::fitRect({c.width, c.height}, want);
            // Samples lie a quarter in from each side of the fitted picture, well away from the
            // seam where scaling and JPEG blur red into blue. For 1280x720 on 1920x1080 the
            // picture fills the frame, so the points are x 480 and 1440 on row 540.
            const int64_t y = fit.y + fit.h / 2;
            auto got = rig.seen(cam, [&](const PixelBuffer& b) {
                return b.width() == want.width && b.height() == want.height &&
                       near(pixelAt(b.data(), b.bytesPerRow(), fit.x + fit.w / 4, y), red) &&
                       near(pixelAt(b.data(), b.bytesPerRow(), fit.x + fit.w * 3 / 4, y), blue);
            });
            EXPECT_TRUE(got) << c.mount << " camera " << cam << ": red left, blue right on " << want.width << "x"
                             << want.height;
        }
    }
    EXPECT_EQ(rig.pipeline->newestFrame().received, 2);
    // Not a JPEG: one failure on each feed, which keeps what it had.
    ASSERT_EQ(rig.post('a', std::vector<uint8_t>(500, 0x42)), 200);
    // The port answered 200 all the same, so a sender does not learn of a bad picture from the
    // reply. Only these counters show it, and decodes stays where it was.
    EXPECT_EQ(rig.pipeline->landscape().counters().decodeFailures, 1);
    EXPECT_EQ(rig.pipeline->portrait().counters().decodeFailures, 1);
    EXPECT_EQ(rig.pipeline->landscape().counters().decodes, shown);

    // The phone stops: its picture again while under 2 s old, then the card.
    rig.advance(0.3);
    EXPECT_EQ(rig.pipeline->landscape().counters().feed, CameraPipeline::FeedKind::held);
    // 0.3 s plus 2.0 s puts the last picture past the 2 s limit, so the feed moves from held to
    // card.
    rig.advance(2.0);
    EXPECT_EQ(rig.pipeline->landscape().counters().feed, CameraPipeline::FeedKind::card);
    // The camera already showed the card before the first post. Without forgetting those pictures,
    // the check below could pass on an old one.
    rig.forgetSeen();
    rig.advance(0.3);
    EXPECT_TRUE(rig.seen(0, colourAt(4, 4, Compositor::cardBackgroundRGB, 6))) << "the camera shows the card";
}

TEST(CameraPipeline, NobodyWatchingCostsNoDecodeAndAClientResumesWithinOneTick) {
    // In the state text, w is the number of watchers: w=1 further down is read back as
    // lastWatchers 1. The test changes h with every beat so that each state differs from the one
    // before.
    PipelineRig rig({}, "v=1;b=1;w=0;s=1;h=1");
    // 55 steps of 0.1 s make 5.5 s. The beat falls on i = 9, 19, 29, 39 and 49, that is after 1,
    // 2, 3, 4 and 5 s.
    for (int i = 0; i < 55; ++i) {
        rig.advance(0.1);
        // The extension beats every second.
        if (i % 10 == 9) {
            for (size_t cam = 0; cam < 2; ++cam) rig.cams->setState(cam, "v=1;b=1;w=0;s=1;h=" + std::to_string(i));
        }
    }
    rig.frames->runUntilIdle();
    EXPECT_FALSE(rig.pipeline->landscape().counters().sinkRunning);
    EXPECT_FALSE(rig.pipeline->portrait().counters().sinkRunning);
    EXPECT_EQ(rig.pipeline->activity(), SinkActivity::none);
    EXPECT_FALSE(rig.pipeline->cameraWatched());
    // Idle, the decide step and the state poll are parked: over 2 s only a
    // few timers fall due (the sink's device check), not a beat every 50 ms.
    std::set<double> due;
    // Collects the distinct deadlines seen over 40 steps of 0.05 s. A timer beating every 50 ms
    // would leave about 40 entries, far over the limit of 4, while one distant timer counts once
    // however often it is seen.
    for (int i = 0; i < 40; ++i) {
        if (auto d = rig.frames->nextDeadline()) due.insert(*d);
        rig.frames->advance(0.05);
    }
    EXPECT_LE(due.size(), 4u) << "timers keep beating while nobody watches";

    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, red, blue)), 200);
    // Failures are checked as well as decodes, so the zero means that no decoding was tried, not
    // that it went wrong.
    EXPECT_EQ(rig.pipeline->landscape().counters().decodes, 0) << "no decode while nobody watches";
    EXPECT_EQ(rig.pipeline->landscape().counters().decodeFailures, 0);
    EXPECT_EQ(rig.pipeline->newestFrame().received, 1) << "the newest picture is still kept";

    // A call app opens the camera: the published state changes and its
    // listener runs; the next decision starts the sink.
    rig.cams->setState(0, "v=1;b=1;w=1;s=1;h=100");
    // The manual queue does nothing by itself, so each poll runs it. Time is not advanced here,
    // which leaves the single decision step below as the one that starts the sink.
    ASSERT_TRUE(testkit::waitFor([&] {
        rig.frames->runUntilIdle();
        return rig.pipeline->landscape().reading().watcher.lastWatchers == 1;
    }));
    // Exactly one decision interval: if starting the sink took two steps, the next check would
    // fail.
    rig.advance(CameraPipeline::decideInterval);
    EXPECT_TRUE(rig.pipeline->landscape().counters().sinkRunning);
    EXPECT_EQ(rig.pipeline->activity(), SinkActivity::preventIdleSleep);
    EXPECT_TRUE(rig.pipeline->cameraWatched());
    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, red, blue)), 200);
    EXPECT_EQ(rig.pipeline->landscape().counters().decodes, 1);
    EXPECT_EQ(rig.pipeline->portrait().counters().decodes, 0) << "the portrait camera still has nobody";
}

TEST(CameraPipeline, LipSyncHoldDelaysThePicture) {
    PipelineRig rig;
    rig.advance(1.0);
    rig.pipeline->setPictureHoldTarget(0.25);
    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, green, green)), 200);
    // The hold comes after decoding: the picture is decoded on arrival and only its way to the
    // camera is delayed.
    EXPECT_EQ(rig.pipeline->landscape().counters().decodes, 1);
    // The two looks fall on either side of the 0.25 s hold: at 0.2 s green must be missing, at 0.3
    // s it must be there.
    rig.advance(0.2);
    EXPECT_FALSE(rig.seen(0, colourAt(960, 540, green), 0.05)) << "still held back";
    rig.advance(0.1);
    EXPECT_TRUE(rig.seen(0, colourAt(960, 540, green)));
}

TEST(CameraPipeline, TwoPhonesInTheSceneComposeOneProgram) {
    PipelineRig rig;
    rig.advance(1.0);
    std::vector<double> tapTimes;
    rig.pipeline->setProgramTap([&](const PixelBufferRef& b, double at) {
        EXPECT_EQ(b->width(), 1920);
        tapTimes.push_back(at);
    });
    rig.pipeline->setScene(sceneOf({"phone-a", "phone-b"}));
    EXPECT_TRUE(rig.pipeline->vantryActive());
    EXPECT_EQ(rig.pipeline->replyHeaders("phone-a").size(), 1u);

    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, red, red)), 200);
    ASSERT_EQ(rig.post('b', blocksJpeg(640, 360, blue, blue)), 200);
    rig.advance(0.3);
    auto program = rig.pipeline->program();
    ASSERT_TRUE(program);
    // On the 1920-wide program each phone has one half, so x 480 and 1440 are the middles of the
    // two tiles. On the portrait camera, 1080 wide, the same points are 270 and 810.
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 480, 540), red));
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 1440, 540), blue))
        << "each tile gets its phone, also from a batch of its own";
    // The source is now the composed program, so its size is reported, not the phones' 640x360.
    EXPECT_EQ(rig.pipeline->landscape().counters().sourceSize, "1920x1080");
    EXPECT_TRUE(rig.seen(0, [](const PixelBuffer& b) {
        return colourAt(480, 540, red)(b) && colourAt(1440, 540, blue)(b);
    })) << "the landscape camera shows the program";
    EXPECT_TRUE(rig.seen(1, [](const PixelBuffer& b) {
        return b.height() == 1440 && colourAt(270, 720, red)(b) && colourAt(810, 720, blue)(b);
    })) << "the portrait camera shows it fitted";

    // Unchanged inputs: the tap still gets the program on every tick.
    const size_t taps = tapTimes.size();
    rig.advance(3 * CameraPipeline::programInterval);
    // Three intervals may bring only two ticks, depending on where the last one fell, so the check
    // asks for two.
    EXPECT_GE(tapTimes.size(), taps + 2);

    // Nothing wanted (no sink, no recording, no reader): no decoding.
    rig.pipeline->setProgramTap(nullptr);
    rig.pipeline->setScene(sceneOf({}));
    rig.advance(0.1);
    EXPECT_FALSE(rig.pipeline->program());
}

// The recorder's program pictures carry when the newest phone picture they
// show came in, not when a tick handed them over (a busy computer hands
// them later still); one handed again moves on by the ticks between.
TEST(CameraPipeline, AProgramPictureCarriesWhenItsNewestPictureCameIn) {
    PipelineRig rig;
    rig.advance(1.0);
    // The raw pointers serve only to tell whether two taps handed over the same buffer. They hold
    // no reference, so they must not be dereferenced.
    std::vector<std::pair<const PixelBuffer*, double>> taps;
    std::vector<double> ticks;
    rig.pipeline->setProgramTap([&](const PixelBufferRef& b, double at) {
        taps.emplace_back(b.get(), at);
        ticks.push_back(rig.frames->now());
    });
    rig.pipeline->setScene(sceneOf({"phone-a", "phone-b"}));
    // Moves the clock off the program tick. A post made exactly on a tick would give receipt and
    // hand-over the same time, and the comparison with ticks[0] could not tell them apart.
    rig.advance(0.01);
    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, red, red)), 200);
    const double first = rig.frames->now();
    rig.advance(0.2);
    ASSERT_GE(taps.size(), 3u);
    EXPECT_DOUBLE_EQ(taps[0].second, first);
    EXPECT_GT(ticks[0], first) << "handed on a tick after the pictures came in";
    // A repeat carries the first time plus the time passed since. The third tap, for example, is
    // stamped first + (ticks[2] - ticks[0]), so a recording's timestamps keep moving while the
    // picture stands still.
    for (size_t i = 1; i < taps.size(); ++i) {
        EXPECT_EQ(taps[i].first, taps[0].first) << "nothing new: the same picture again";
        EXPECT_NEAR(taps[i].second - taps[i - 1].second, ticks[i] - ticks[i - 1], 1e-9);
    }

    rig.advance(0.005);
    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, blue, blue)), 200);
    const double second = rig.frames->now();
    // The size before advancing is also the index of the first tap that can contain the new
    // picture.
    const size_t before = taps.size();
    rig.advance(0.1);
    ASSERT_GT(taps.size(), before);
    EXPECT_NE(taps[before].first, taps[0].first) << "the new picture";
    EXPECT_DOUBLE_EQ(taps[before].second, second);
    EXPECT_GT(ticks[before], second);
    // The tap writes to taps and ticks, which were declared after the rig and are destroyed before
    // it, so it has to be removed while they still exist.
    rig.pipeline->setProgramTap(nullptr);
}

// A scene camera that no tile shows waits undecoded, and its newest picture
// is on its tile from the first program of a layout that shows it.
TEST(CameraPipeline, ACameraWithoutATileShowsAtOnceWhenItGetsOne) {
    PipelineRig rig;
    rig.advance(1.0);
    VantryScene scene = sceneOf({"phone-a", "phone-b"});
    scene.layout = LayoutKind::full;  // phone-a alone on the program
    rig.pipeline->setScene(scene);
    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, red, red)), 200);
    ASSERT_EQ(rig.post('b', blocksJpeg(640, 360, blue, blue)), 200);
    rig.advance(0.1);
    auto program = rig.pipeline->program();
    ASSERT_TRUE(program);
    // x 1440 would be phone-b's tile side by side. Red there shows that phone-a covers the whole
    // program and phone-b has no tile.
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 1440, 540), red));

    // Nothing is posted after this change, so the blue tile can only come from the picture that
    // phone-b sent while it had no tile.
    scene.layout = LayoutKind::sideBySide;
    rig.pipeline->setScene(scene);
    rig.advance(2 * CameraPipeline::programInterval);
    program = rig.pipeline->program();
    ASSERT_TRUE(program);
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 480, 540), red));
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 1440, 540), blue));
}

// What the landscape camera shows, or would show, as a reader of the program
// (the Vantry window) gets it while nobody watches the camera: with one
// camera the card while its picture does not come, else nothing (the reader
// shows that picture itself); with two, pictures still on their way when the
// program starts are waited for, and once neither phone sends the program is
// the card, not their last pictures.
TEST(CameraPipeline, TheProgramIsTheCardWhileNoPhoneSends) {
    PipelineRig rig({}, "v=1;b=1;w=0;s=1;h=1");
    // The landscape camera fails open until its state has told for a while
    // that nobody watches (the extension beats every second).
    for (int i = 0; i < 55; ++i) {
        rig.advance(0.1);
        if (i % 10 == 9)
            for (size_t cam = 0; cam < 2; ++cam) rig.cams->setState(cam, "v=1;b=1;w=0;s=1;h=" + std::to_string(i));
    }
    ASSERT_FALSE(rig.pipeline->cameraWatched());
    const ImageRef card = landscapeCard();
    ASSERT_TRUE(card);
    // A missing image counts as "not the card". A negative check therefore needs its own check
    // that an image exists, as is done for the returning phone below.
    const auto isCard = [&](const ImageRef& shown) {
        return shown && samePixels(*card, shown->pixels(), shown->bytesPerRow(), shown->width(), shown->height());
    };
    // Moves time while the reader keeps reading, as the window does.
    const auto read = [&](double seconds) {
        // Steps of 0.25 s with a shorter last one: 2.1 s is eight full steps and one of 0.1 s. The
        // result inside the loop is dropped because the reading itself is what keeps the program
        // wanted.
        for (double t = 0; t < seconds; t += 0.25) {
            rig.advance(std::min(0.25, seconds - t));
            rig.pipeline->program();
        }
        return rig.pipeline->program();
    };

    rig.pipeline->setScene(sceneOf({"phone-a"}));
    EXPECT_TRUE(isCard(rig.pipeline->program())) << "one camera that never sent";
    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, red, red)), 200);
    EXPECT_FALSE(rig.pipeline->program()) << "one camera that sends: its own picture";
    // The two reads fall on either side of the 2 s limit: after 1.9 s the picture still counts as
    // coming, after 2.1 s in all it does not.
    EXPECT_FALSE(read(1.9));
    EXPECT_TRUE(isCard(read(0.2))) << "one camera whose picture stopped";

    rig.pipeline->setScene(sceneOf({"phone-a", "phone-b"}));
    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, red, red)), 200);
    ASSERT_EQ(rig.post('b', blocksJpeg(640, 360, blue, blue)), 200);
    // Nobody read the program while they came: not decoded, but on their way.
    EXPECT_EQ(rig.pipeline->program(), nullptr);
    EXPECT_EQ(read(0.5), nullptr) << "no card while the phones' pictures are awaited";
    // These pictures arrive while the program is being read, unlike the pair before, so they are
    // decoded and one program interval is enough to show both.
    ASSERT_EQ(rig.post('a', blocksJpeg(640, 360, red, red)), 200);
    ASSERT_EQ(rig.post('b', blocksJpeg(640, 360, blue, blue)), 200);
    ImageRef program = read(CameraPipeline::programInterval);
    ASSERT_TRUE(program);
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 480, 540), red));
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 1440, 540), blue));

    std::vector<PixelBufferRef> tapped;
    // Keeps a reference to each buffer, so the last one can still be compared after the ticks are
    // over.
    rig.pipeline->setProgramTap([&](const PixelBufferRef& b, double) { tapped.push_back(b); });
    EXPECT_TRUE(isCard(read(2.1))) << "neither phone sends any more";
    ASSERT_FALSE(tapped.empty());
    EXPECT_TRUE(isCard(Compositor::image(tapped.back()))) << "a recording of the program gets the card too";
    rig.pipeline->setProgramTap(nullptr);

    ASSERT_EQ(rig.post('b', blocksJpeg(640, 360, blue, blue)), 200);
    program = read(CameraPipeline::programInterval);
    ASSERT_TRUE(program);
    EXPECT_FALSE(isCard(program)) << "a phone back";
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 1440, 540), blue));
    // Only phone-b came back. The corner at 20,20 lies in phone-a's half and must show the card's
    // background, not that phone's last red picture.
    EXPECT_TRUE(near(pixelAt(program->pixels(), program->bytesPerRow(), 20, 20), Compositor::cardBackgroundRGB, 6))
        << "the other's tile the card";
}

TEST(CameraPipeline, StatisticsAnswerOnTheFramePort) {
    CameraPipelineConfig config;
    config.activationProvider = [] { return CameraActivation{"failed", 4}; };
    PipelineRig rig(config);
    rig.advance(0.5);
    ASSERT_EQ(rig.post('a', blocksJpeg(320, 180, red, blue), "pu"), 200);
    // This refused post is the one counted as rejectedUnpaired below. It adds nothing to frames,
    // which stays at 1.
    EXPECT_EQ(postFrame(rig.port(), tokenFor('c'), blocksJpeg(320, 180, red, blue)), 401) << "an unknown phone";

    const auto reply = request(rig.port(), "GET /stats HTTP/1.1\r\nX-Mirola-Token: " + tokenFor('a') + "\r\n\r\n");
    ASSERT_EQ(reply.status, 200);
    const auto stats = nlohmann::json::parse(reply.body);
    EXPECT_EQ(stats["frames"], 1);
    EXPECT_EQ(stats["rejectedUnpaired"], 1);
    EXPECT_EQ(stats["lastMount"], "pu");
    EXPECT_EQ(stats["decodes"], 1);
    EXPECT_EQ(stats["sourceSize"], "320x180");
    EXPECT_EQ(stats["sinkRunning"], true);
    EXPECT_EQ(stats["watchers"], 1);
    EXPECT_EQ(stats["watcherState"], "fresh");
    EXPECT_EQ(stats["portraitDeviceListed"], true);
    EXPECT_EQ(stats["activity"], "preventIdleSleep");
    EXPECT_EQ(stats["activation"], "failed");
    EXPECT_EQ(stats["activationError"], 4);
    EXPECT_EQ(stats["devices"]["phone-a"]["frames"], 1);
    EXPECT_EQ(stats["connected"], true);
}

TEST(CameraPipeline, TheComputersCameraAloneOwnsBothCameras) {
    PipelineRig rig;
    rig.advance(1.0);
    rig.pipeline->setScene(sceneOf({"this-computer"}));
    auto buffer = PixelBuffer::make(PixelFormat::bgra, 1280, 720);
    for (int64_t y = 0; y < 720; ++y) {
        // Rows are found through bytesPerRow because a row may take more memory than its 1280
        // pixels need.
        auto* row = reinterpret_cast<uint32_t*>(buffer->data() + size_t(y) * buffer->bytesPerRow());
        for (int64_t x = 0; x < 1280; ++x) row[x] = Compositor::color(green.r, green.g, green.b);
    }
    rig.pipeline->localFrame(buffer, "this-computer", rig.frames->now());
    rig.frames->runUntilIdle();
    // A local picture counts as a decode although it arrives as raw pixels, so this counter means
    // pictures taken in by the feed, not JPEGs.
    EXPECT_EQ(rig.pipeline->landscape().counters().decodes, 1);

    ASSERT_EQ(rig.post('a', blocksJpeg(320, 180, red, blue)), 200);
    EXPECT_EQ(rig.pipeline->landscape().counters().decodes, 1) << "the phone is not shown";
    // Counts only phone pictures that are shown, so neither the local picture nor the hidden
    // phone's raises it. The phone's picture is still kept under its own name.
    EXPECT_EQ(rig.pipeline->newestFrame().received, 0);
    EXPECT_EQ(rig.pipeline->newestFrames().count("phone-a"), 1u);
}

TEST(CameraPipeline, WithoutTheExtensionLandscapeFailsOpenAndPortraitWaits) {
    CameraPipelineConfig config;
    config.debugFailStateRead = true;
    PipelineRig rig(config);
    rig.advance(1.0);
    // An unreadable state cannot tell whether anyone watches. Landscape runs anyway, portrait
    // waits for a known watcher, and since none is known the computer may still go to sleep when
    // idle.
    EXPECT_TRUE(rig.pipeline->landscape().counters().sinkRunning);
    EXPECT_FALSE(rig.pipeline->portrait().counters().sinkRunning);
    EXPECT_EQ(rig.pipeline->activity(), SinkActivity::allowIdleSleep);
    EXPECT_FALSE(rig.pipeline->cameraWatched());
    EXPECT_EQ(rig.pipeline->statsSnapshot().watcherState, "unreadable");
}

TEST(CameraPipeline, AfterAWakeTheReceiverRestartsAndRunningSinksRebind) {
    CameraPipelineConfig config;
    config.debugFailStateRead = true;  // the portrait sink stays stopped
    PipelineRig rig(config);
    rig.advance(0.5);
    ASSERT_EQ(rig.pipeline->landscape().sink->status().binds, 1);
    // Remembered before the wake because only growth matters. The restart is waited for in real
    // time, whereas the rebind above it needs only the manual clock.
    const auto starts = rig.pipeline->statsSnapshot().listenerStarts;
    rig.pipeline->handleWake();
    rig.advance(0.05);
    // The landscape sink was bound once and must bind again after the wake. The portrait sink
    // never ran, so a wake must not be what starts it.
    EXPECT_EQ(rig.pipeline->landscape().sink->status().binds, 2);
    EXPECT_EQ(rig.pipeline->portrait().sink->status().binds, 0) << "a stopped sink is left alone";
    EXPECT_TRUE(testkit::waitFor([&] { return rig.pipeline->statsSnapshot().listenerStarts > starts; }));
}

}  // namespace
}  // namespace mirola
