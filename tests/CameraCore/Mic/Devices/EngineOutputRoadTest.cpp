/*
 * Follows a mono mix through the road's fifo into a loopback device, and checks when the road
 * opens, keeps and drops that device. Samples enter through fill(), wait behind a hold-back of 48
 * samples per millisecond of delay, and leave through render(). setupEngine() finds and opens the
 * device; healthCheck() only tears a faulty stream down, so the next setupEngine() has to open it
 * again. The cases move the road's clock by hand, so the waits between looks need no sleeping. The
 * equaliser is also measured alone, by its gain at single frequencies.
 */
#include "CameraCore/Mic/Devices/EngineOutputRoad.h"

#include <cmath>
#include <numbers>

#include "CameraCore/Mic/Devices/Equaliser.h"
#include "DeviceFixture.h"
#include "Platform/Log/Log.h"

namespace mirola {
namespace {

class EngineOutputRoadTest : public testing::DeviceFixture {
protected:
    // The app's own microphone must stay out of this list: once it is present, setupEngine()
    // stands down and refuses to play.
    void SetUp() override {
        sys_->addDevice({macbook, "MacBook Pro Microphone", "BuiltInMicrophoneDevice", 1, 0});
        sys_->addDevice({blackhole, "BlackHole 2ch", "BlackHole2ch_UID", 2, 2});
    }
    // Played samples stay at the front of the vector until they are dropped in bulk, so the queue
    // is what lies after head, not the whole vector.
    size_t waiting() {
        std::lock_guard lock(road_.fifo().lock);
        return road_.fifo().samples.size() - road_.fifo().head;
    }
    // Counts up from 1, so a sample tells its place and none equals the 0 of silence.
    void fillRamp(size_t n) {
        std::vector<float> mix(n);
        for (size_t i = 0; i < n; ++i) mix[i] = float(i + 1);
        road_.fill(mix.data(), n);
    }

    double now_ = 1000;
    EngineOutputRoad road_{AudioHAL(sys_), *defaults_, [this] { return now_; }};
};

TEST_F(EngineOutputRoadTest, DelaySettings) {
    // The cases run in order on one road, each starting from the delay the last one left. 600 is
    // clamped to 500, which is 500 * 48 = 24000 samples; 33.3 gives 1598.4, cut to 1598; a value
    // that isn't finite changes nothing.
    struct Case {
        double ms;
        double delayAfter;
        int holdbackAfter;
        bool clearsFifo;
    } cases[] = {
        {600, 500, 24000, true},
        {500, 500, 24000, false},  // unchanged: the fifo keeps its sound
        {INFINITY, 500, 24000, false},
        {NAN, 500, 24000, false},
        {33.3, 33.3, 1598, true},
        {-5, 0, 0, true},
        {120, 120, 5760, true},
    };
    for (const auto& c : cases) {
        fillRamp(100);
        // Taken after the fill, since sound piles up while the delay stays the same: 100, 200,
        // then 300 samples over the three cases that clear nothing.
        const size_t before = waiting();
        road_.setDelay(c.ms);
        EXPECT_EQ(road_.stats().delayMs, c.delayAfter) << c.ms;
        EXPECT_EQ(road_.stats().holdbackSamples, c.holdbackAfter) << c.ms;
        EXPECT_EQ(waiting(), c.clearsFifo ? 0u : before) << c.ms;
    }
}

TEST_F(EngineOutputRoadTest, RenderKeepsTheHoldBackQueued) {
    auto& fifo = road_.fifo();
    fillRamp(6000);  // hold-back 5760
    std::vector<float> out(512 * 2, -1.0f);
    // 6000 queued less 5760 held back leaves 240 frames to play. The other 272 must be written as
    // zeros; a frame left alone would still show the -1 of the prefill.
    EngineOutputRoad::render(fifo, nullptr, out.data(), 512, 2);
    for (size_t i = 0; i < 240; ++i) {
        ASSERT_EQ(out[2 * i], float(i + 1));
        ASSERT_EQ(out[2 * i + 1], float(i + 1));
    }
    for (size_t i = 240; i < 512; ++i) ASSERT_EQ(out[2 * i], 0.0f);
    EXPECT_EQ(road_.stats().underruns, 1);
    EXPECT_EQ(waiting(), 5760u);
    EngineOutputRoad::render(fifo, nullptr, out.data(), 0, 2);  // nothing asked: no underrun
    EngineOutputRoad::render(fifo, nullptr, out.data(), 1, 2);
    EXPECT_EQ(road_.stats().underruns, 2);

    // More than 200 ms beyond the hold-back: the oldest is skipped down to 100 ms.
    fillRamp(15361 - 5760);
    // 15361 queued is one sample past 5760 + 9600, so the skip leaves 5760 + 4800 = 10560.
    EXPECT_EQ(waiting(), 10560u);
    // Played sound is dropped from memory in whole seconds only.
    for (int i = 0; i < 200; ++i) {
        // Each round adds and plays 480 samples, so the backlog holds at 10560 while 96000 samples
        // pass through. Without any dropping the vector would reach 106560, well over the bound
        // checked below.
        fillRamp(480);
        EngineOutputRoad::render(fifo, nullptr, out.data(), 480, 1);
    }
    std::lock_guard lock(fifo.lock);
    EXPECT_LE(fifo.head, EngineOutputRoad::compactAfter);
    EXPECT_LE(fifo.samples.size(), 48000u + 10560u + 480u);
}

TEST_F(EngineOutputRoadTest, PlaysIntoTheLoopbackDeviceAndWatchesIt) {
    log::CaptureLines lines;
    ASSERT_TRUE(road_.setupEngine());
    auto stream = sys_->lastStream();
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->requestedDevice(), uint32_t(blackhole));
    EXPECT_EQ(stream->channels(), 2);
    EXPECT_TRUE(lines.contains("Orvanex audio: setDevice status=0 target=12 (BlackHole 2ch)"));
    EXPECT_TRUE(lines.contains("Orvanex audio: engine running, output device id=12 (expected 12)"));
    const auto s = road_.stats();
    EXPECT_TRUE(s.engineReady && s.playing);
    EXPECT_EQ(s.targetDevice, 12u);

    // The stream's renders come from the fifo, through the equaliser.
    fillRamp(5760 + 480);
    const auto rendered = stream->render(480);
    ASSERT_EQ(rendered.size(), 960u);
    EXPECT_NE(rendered[958], 0.0f);
    // The mono mix goes to both channels, so the two samples of the last frame, at 479 * 2 = 958
    // and 959, match.
    EXPECT_EQ(rendered[958], rendered[959]);

    struct Fault {
        const char* what;
        std::function<void()> make;
        const char* line;
    } faults[] = {
        {"drift", [&] { sys_->lastStream()->driftTo(99); }, "Orvanex audio: engine drifted to 99, wanted 12 → rebuilding"},
        {"stop", [&] { sys_->lastStream()->stop(); }, "Orvanex audio: engine stopped → rebuilding"},
        {"new id", [&] { sys_->removeDevice(blackhole), sys_->addDevice({40, "BlackHole 2ch", "BlackHole2ch_UID", 2, 2}); },
         "Orvanex audio: watchdog rebind 12 → 40"},
    };
    // Each fault must add exactly one rebuild, counted by healthCheck(); the setupEngine() calls
    // that open the stream again add none.
    int rebuilds = road_.stats().rebuilds;
    for (const auto& f : faults) {
        ASSERT_TRUE(road_.setupEngine()) << f.what;
        road_.healthCheck();
        EXPECT_TRUE(road_.stats().engineReady) << f.what;  // healthy: left alone
        f.make();
        road_.healthCheck();
        EXPECT_TRUE(lines.contains(f.line)) << f.what;
        EXPECT_FALSE(road_.stats().engineReady) << f.what;
        EXPECT_EQ(road_.stats().rebuilds, ++rebuilds) << f.what;
    }
    // The clock hasn't moved since the fault, so a stream torn down by healthCheck() is opened
    // again without a wait.
    EXPECT_TRUE(road_.setupEngine());  // back with the next datagram
    EXPECT_EQ(road_.stats().boundDevice, 40u);
}

TEST_F(EngineOutputRoadTest, MissingDeviceIsLoggedOnceAndLookedForEveryFiveSeconds) {
    // Nothing asked for and no loopback of the stock name: nothing to say.
    sys_->removeDevice(blackhole);
    {
        log::CaptureLines quiet;
        for (int i = 0; i < 3; ++i, now_ += 5) EXPECT_FALSE(road_.setupEngine());
        EXPECT_EQ(quiet.count("Mirola audio: BlackHole not found, nothing to play into"), 0u);
    }
    defaults_->setString("audioDeviceName", "Loopback Audio");
    log::CaptureLines lines;
    EXPECT_TRUE(road_.lookDue());
    // The first try, at 1015, looks and logs; the other 49 fall within the next second and are
    // turned away without a look.
    for (int i = 0; i < 50; ++i, now_ += 0.02) {
        EXPECT_FALSE(road_.setupEngine());
        EXPECT_FALSE(road_.lookDue()) << "the hub need not hand it the next datagram's look";
    }
    EXPECT_EQ(lines.count("Mirola audio: Loopback Audio not found, nothing to play into"), 1u);

    sys_->addDevice({30, "Loopback Audio", "loop-uid", 1, 1});  // a mono device
    EXPECT_FALSE(road_.setupEngine());                          // not looked at yet
    now_ += 5;
    EXPECT_TRUE(road_.lookDue());
    EXPECT_TRUE(road_.setupEngine());
    EXPECT_TRUE(lines.contains("Orvanex audio: writing 1 ch to Loopback Audio"));
    EXPECT_EQ(sys_->lastStream()->channels(), 1);
}

TEST_F(EngineOutputRoadTest, StandsDownWhenCallsUseTheVirtualMic) {
    ASSERT_TRUE(road_.setupEngine());
    const int rebuilds = road_.stats().rebuilds;
    sys_->addDevice({mirola, "Mirola Mic", "ex.mirola.mic.device", 2, 0});
    log::CaptureLines lines;
    now_ += EngineOutputRoad::recheckAfter;
    EXPECT_FALSE(road_.setupEngine());
    EXPECT_TRUE(lines.contains("Mirola audio: calls use the mic driver, no longer playing into BlackHole"));
    EXPECT_EQ(road_.stats().rebuilds, rebuilds + 1);
    EXPECT_FALSE(road_.stats().engineReady);
    EXPECT_FALSE(sys_->lastStream());
    sys_->removeDevice(mirola);
    EXPECT_FALSE(road_.setupEngine());  // looked at again only after 5 s
    now_ += 5;
    EXPECT_TRUE(road_.setupEngine());
}

TEST_F(EngineOutputRoadTest, RunningRoadDoesNotRescanForEveryDatagram) {
    ASSERT_TRUE(road_.setupEngine());
    log::CaptureLines lines;
    sys_->removeDevice(blackhole);
    sys_->addDevice({40, "BlackHole 2ch", "BlackHole2ch_UID", 2, 2});
    sys_->setListFails(true);  // a scan now would see no device at all
    for (int i = 0; i < 40; ++i, now_ += 0.02) {
        EXPECT_TRUE(road_.setupEngine());
        EXPECT_FALSE(road_.lookDue());
    }
    EXPECT_TRUE(lines.lines().empty());
    sys_->setListFails(false);
    // The loop ended 0.8 s after the first look, so this makes 1.1 s, and the scan now finds the
    // device under its new id.
    now_ += 0.3;  // a second after the last look
    EXPECT_TRUE(road_.lookDue());
    EXPECT_TRUE(road_.setupEngine());
    EXPECT_TRUE(lines.contains("Orvanex audio: device id changed 12 → 40, rebinding"));
    EXPECT_EQ(road_.stats().boundDevice, 40u);
}

TEST_F(EngineOutputRoadTest, FailedStartIsTriedAgainSoon) {
    sys_->setFailStarts(true);
    log::CaptureLines lines;
    EXPECT_FALSE(road_.setupEngine());
    EXPECT_TRUE(lines.contains("Orvanex audio: engine start failed"));
    sys_->setFailStarts(false);
    // Starts would work now, but the failed try still holds the next one back until recheckAfter
    // has passed.
    EXPECT_FALSE(road_.setupEngine());
    now_ += EngineOutputRoad::recheckAfter;
    EXPECT_TRUE(road_.setupEngine());
}

TEST(EqualiserTest, ShapesSpeech) {
    // Feeds one second of a sine and takes the peak of the second half, once the filters have
    // settled. The input peaks at 1, so the output's peak is the gain: 1.88 gives about 5.5 dB.
    const auto gainDb = [](double hz) {
        Equaliser eq;
        double peak = 0;
        for (int i = 0; i < 48000; ++i) {
            const float y = eq.process(float(std::sin(2 * std::numbers::pi * hz * i / 48000)));
            if (i > 24000) peak = std::max(peak, double(std::fabs(y)));
        }
        return 20 * std::log10(peak);
    };
    EXPECT_LT(gainDb(20), -10);             // rumble cut
    EXPECT_NEAR(gainDb(3000), 5.5, 0.3);    // presence lift plus overall gain
    EXPECT_NEAR(gainDb(500), 2.0, 0.6);     // the body of a voice: the overall gain
    Equaliser eq;
    float y = 0;
    for (int i = 0; i < 48000; ++i) y = eq.process(1.0f);
    EXPECT_NEAR(y, 0.0f, 1e-3);  // no DC passes
}

}  // namespace
}  // namespace mirola
