#include "CameraCore/Mic/Hub/AudioBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <optional>
#include <vector>

#include "Platform/Log/Log.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"
#include "tests/Support/RealTime.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {
namespace {

std::vector<int16_t> tone(size_t n, int16_t value) { return std::vector<int16_t>(n, value); }

std::vector<int16_t> ramp(uint32_t from, size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(((from + i) % 20000) + 1);
    return s;
}

TEST(AudioBridgeBody, HeaderLevelAndPeak) {
    struct Case {
        std::vector<uint8_t> body;
        bool hasHeader;
        size_t samples;
        double level;
        double peak;
    };
    const Case cases[] = {
        {body(1, 2, {}), false, 0, -140, -140},                    // 8 bytes: no usable header
        {{0, 0, 0, 1, 0, 0, 0, 2, 0x7F}, true, 0, -140, -140},     // 9 bytes: fed with no sample
        {body(1, 2, tone(480, 16384)), true, 480, -6.0206, -6.0206},
        {body(1, 2, {-32768}), true, 1, 0, 0},
        {body(1, 2, {0, 0}), true, 2, -140, -140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.size());
        auto h = AudioBridge::header(c.body);
        ASSERT_EQ(h.has_value(), c.hasHeader);
        if (h) {
            EXPECT_EQ(h->session, 1u);
            EXPECT_EQ(h->seq, 2u);
            EXPECT_EQ(h->payload.size() / 2, c.samples);
        }
        EXPECT_NEAR(AudioBridge::levelDb(c.body), c.level, 0.001);
        EXPECT_NEAR(AudioBridge::peakDb(c.body), c.peak, 0.001);
    }
    auto big = AudioBridge::header(body(0xDEADBEEF, 0x01020304, {}));
    EXPECT_FALSE(big);
    std::vector<uint8_t> b = body(0xDEADBEEF, 0x01020304, {5});
    EXPECT_EQ(AudioBridge::header(b)->session, 0xDEADBEEFu);
    EXPECT_EQ(AudioBridge::header(b)->seq, 0x01020304u);
}

TEST(AudioBridgeBody, RecentMaxKeepsTheWorstOfTwoWindows) {
    RecentMax m;
    m.note(0.004, 100);  // opens a window at 100
    m.note(0.002, 105);
    EXPECT_DOUBLE_EQ(m.read(109), 0.004);
    m.note(0.001, 111);  // new window: the old one's worst is kept
    EXPECT_DOUBLE_EQ(m.read(115), 0.004);
    EXPECT_DOUBLE_EQ(m.read(121), 0.001);  // the 0.004 window is two behind
    EXPECT_DOUBLE_EQ(m.read(200), 0.0);    // long quiet: nothing left
}

TEST(AudioBridgeBody, MillisecondsAndSamples) {
    EXPECT_EQ(AudioBridge::msToSamples(10), 480);
    EXPECT_EQ(AudioBridge::msToSamples(1e300), std::numeric_limits<int>::max());
    EXPECT_EQ(AudioBridge::msToSamples(-1e300), std::numeric_limits<int>::min());
    EXPECT_EQ(AudioBridge::samplesToMs(14400), 300);
    EXPECT_EQ(AudioBridge::samplesToMs(24), 1);  // halves away from zero
}

TEST(AudioBridgeHub, StatsRightAfterLaunchAreEmpty) {
    HubRig rig;
    rig.start();
    auto s = rig.hub->ringStats();
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.stats, MicPlayout::Stats{});
    EXPECT_TRUE(s.devices.empty());
    EXPECT_EQ(s.tickLateMaxMs, 0);
    EXPECT_EQ(s.queueLateMaxMs, 0);
    auto c = rig.hub->counters();
    EXPECT_EQ(c.packets, 0);
    EXPECT_EQ(c.minPktBytes, 0);
    EXPECT_EQ(c.lastPeakDb, -120);
    EXPECT_FALSE(c.micActive);
}

// A paired phone's sound reaches the ring and the recorder's tap; datagrams
// of strangers are refused and counted and never start the clock.
TEST(AudioBridgeHub, PairedPhonePlaysAndStrangersNeverReachTheRing) {
    HubRig rig;
    rig.start();
    log::CaptureLines lines;
    std::vector<std::vector<float>> taps;
    double lastTapTime = 0;
    rig.hub->tapSlot()->setTap([&](const std::vector<float>& mix, const LaneBlocks& lanes, double time, double) {
        taps.push_back(mix);
        EXPECT_EQ(lanes.size(), 1u);
        lastTapTime = time;
    });

    rig.deliver(body(1, 1, tone(480, 1000)), 1);                             // bare, from Wi-Fi
    rig.deliver(AudioPacket::seal(body(1, 1, tone(480, 1000)), tokenOf(0x33)), 2);  // token of nobody
    rig.deliver(AudioPacket::sealCable(body(1, 1, tone(480, 1000)), "cable-phone"), 3, "127.0.0.1", 40000);
    rig.advance(0.1);
    EXPECT_EQ(rig.hub->counters().refused, 3);
    EXPECT_FALSE(rig.hub->ringStats().running);
    EXPECT_EQ(rig.ring->writeIndex(), 0u);
    EXPECT_TRUE(taps.empty());

    uint32_t sent = 0;
    for (uint32_t seq = 0; seq < 100; ++seq) {
        rig.fromPhone(tokenOf(0xA1), seq, ramp(sent, 480), 4);
        sent += 480;
        rig.advance(0.010);
    }
    auto stats = rig.hub->ringStats();
    EXPECT_TRUE(stats.running);
    ASSERT_EQ(stats.devices.size(), 1u);
    EXPECT_EQ(stats.devices[0].first, "phone-a");
    EXPECT_GT(rig.ring->writeIndex(), 0u);
    EXPECT_FALSE(taps.empty());
    EXPECT_GT(lastTapTime, 100);

    // Everything that reached the tap is the phone's ramp, in order.
    std::vector<float> all;
    for (auto& t : taps) all.insert(all.end(), t.begin(), t.end());
    std::vector<int> heard;
    for (float v : all) {
        if (int q = static_cast<int>(std::lround(v * 32768)); q != 0) heard.push_back(q);
    }
    ASSERT_GT(heard.size(), 2000u);
    // Past the short fade-in, the ramp runs on sample by sample.
    int jumps = 0;
    for (size_t i = 200; i < heard.size(); ++i) jumps += heard[i] != heard[i - 1] % 20000 + 1;
    EXPECT_EQ(jumps, 0);

    // A tap that asks the hub for its ring statistics gets an empty answer
    // instead of waiting forever for the lock the clock holds.
    std::optional<AudioBridge::RingStats> fromTap;
    rig.hub->tapSlot()->setTap([&](const std::vector<float>&, const LaneBlocks&, double, double) {
        fromTap = rig.hub->ringStats();
    });
    rig.fromPhone(tokenOf(0xA1), 100, ramp(sent, 480), 4);
    rig.advance(0.010);
    ASSERT_TRUE(fromTap);
    EXPECT_FALSE(fromTap->running);
    rig.hub->tapSlot()->clear();

    auto c = rig.hub->counters();
    EXPECT_EQ(c.packets, 101);
    EXPECT_EQ(c.lastSeq, 100u);
    EXPECT_EQ(c.lastPktBytes, 960);
    EXPECT_EQ(c.minPktBytes, 968);
    EXPECT_EQ(c.maxPktBytes, 968);
    EXPECT_GE(c.pktsPerSec, 90);  // the first window opened with the hub
    EXPECT_LE(c.pktsPerSec, 100);
    EXPECT_EQ(c.conns, 4);
    EXPECT_EQ(c.lastSender, "[::ffff:192.168.1.20]:51000");
    EXPECT_TRUE(c.micActive);
    EXPECT_EQ(rig.keeper->holds, 1);
    EXPECT_EQ(rig.keeper->sending, std::vector<bool>{true});
    EXPECT_EQ(lines.count("Orvanex audio: new sender [::ffff:192.168.1.20]:51000, replacing previous"), 1u);
    EXPECT_LT(MicSending::last() - 1.8e9, 102.0);
    EXPECT_GT(MicSending::last(), 1.8e9);
}

TEST(AudioBridgeHub, ReconnectedPhoneTakesOverAndItsOldFlowIsStale) {
    HubRig rig;
    rig.start();
    log::CaptureLines lines;
    rig.fromPhone(tokenOf(0xA1), 1, tone(480, 100), 1);
    rig.deliver(AudioPacket::seal(body(8, 1, tone(480, 100)), tokenOf(0xA1)), 2, "192.168.1.20", 52000);
    rig.fromPhone(tokenOf(0xA1), 2, tone(480, 100), 1);
    rig.advance(0.010);  // the clock runs: its next wake takes them, in order
    auto c = rig.hub->counters();
    EXPECT_EQ(c.staleDrops, 1);
    EXPECT_EQ(c.packets, 2);
    EXPECT_EQ(c.lastSender, "[::ffff:192.168.1.20]:52000");
    EXPECT_EQ(lines.count("Orvanex audio: new sender"), 2u);
}

TEST(AudioBridgeHub, ShortBodiesCountButOnlyNineBytesAreFed) {
    {
        HubRig rig;
        rig.start();
        rig.deliver(AudioPacket::seal(body(1, 1, {}), tokenOf(0xA1)), 1);
        auto c = rig.hub->counters();
        EXPECT_EQ(c.packets, 1);
        EXPECT_EQ(c.lastPktBytes, 0);
        EXPECT_TRUE(c.micActive) << "an 8-byte body still marks the microphone active";
        EXPECT_FALSE(rig.hub->ringStats().running);
        rig.advance(0.2);
        auto shown = rig.hub->micsShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].level, MicMixer::silenceDb);
    }
    {
        HubRig rig;
        rig.start();
        std::vector<uint8_t> nine = body(1, 1, {});
        nine.push_back(0x55);
        rig.deliver(AudioPacket::seal(nine, tokenOf(0xA1)), 1);
        EXPECT_TRUE(rig.hub->ringStats().running);
        EXPECT_EQ(rig.hub->counters().lastPktBytes, 1);
    }
}

TEST(AudioBridgeHub, LevelsShownForHeardPhonesOnly) {
    HubRig rig;
    rig.start();
    rig.hub->setMicOn("phone-b", false);
    rig.fromPhone(tokenOf(0xA1), 1, tone(480, 16384));
    rig.advance(0.2);  // past the publishing pause
    rig.fromPhone(tokenOf(0xB2), 1, tone(480, 16384));
    rig.advance(0.010);
    auto shown = rig.hub->micsShown();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].id, "phone-a");
    EXPECT_NEAR(shown[0].level, -6.02, 0.01);
    EXPECT_EQ(shown[1].id, "phone-b");
    EXPECT_EQ(shown[1].level, MicMixer::silenceDb);
    EXPECT_FALSE(shown[1].on);
    EXPECT_NEAR(rig.hub->counters().lastPeakDb, -6.02, 0.01);
}

// A phone switched off never starts the clock, and switching off the only
// heard phone stops it, keeps its counters and silences the ring once.
TEST(AudioBridgeHub, SwitchedOffPhoneNeitherStartsNorKeepsTheClock) {
    HubRig rig;
    rig.start();
    rig.hub->setMicOn("phone-a", false);
    rig.hubQueue->runUntilIdle();
    rig.fromPhone(tokenOf(0xA1), 1, tone(480, 500));
    EXPECT_FALSE(rig.hub->ringStats().running);
    EXPECT_EQ(rig.hub->counters().packets, 0) << "a phone that is not heard is not counted";

    rig.hub->setMicOn("phone-a", true);
    rig.hubQueue->runUntilIdle();
    for (uint32_t seq = 2; seq < 60; ++seq) {
        // A gap in the sequence makes the playout count something.
        if (seq != 30) rig.fromPhone(tokenOf(0xA1), seq, tone(480, 500));
        rig.advance(0.010);
    }
    auto before = rig.hub->ringStats();
    ASSERT_TRUE(before.running);
    EXPECT_NE(before.stats, MicPlayout::Stats{});

    log::CaptureLines lines;
    rig.hub->setMicOn("phone-a", false);
    rig.hubQueue->runUntilIdle();
    auto after = rig.hub->ringStats();
    EXPECT_FALSE(after.running);
    EXPECT_EQ(after.stats, before.stats) << "counters of the dropped playout are carried";
    EXPECT_TRUE(after.devices.empty());
    rig.advance(2.0);
    EXPECT_EQ(lines.count("ShmAudio: ring wiped"), 1u);
}

TEST(AudioBridgeHub, TwoPhonesAreMixed) {
    HubRig rig;
    rig.start();
    log::CaptureLines lines;
    for (uint32_t seq = 0; seq < 20; ++seq) {
        rig.fromPhone(tokenOf(0xA1), seq, tone(480, 800), 1);
        rig.fromPhone(tokenOf(0xB2), seq, tone(480, 800), 2);
        rig.advance(0.010);
    }
    EXPECT_EQ(lines.count("Mirola audio: mixing 2 mics"), 1u);
    EXPECT_TRUE(rig.hub->mixingShown());
    EXPECT_EQ(rig.hub->ringStats().devices.size(), 2u);
    rig.hub->setMicOn("phone-b", false);
    rig.hubQueue->runUntilIdle();
    EXPECT_EQ(lines.count("Mirola audio: one mic"), 1u);
    EXPECT_TRUE(rig.hub->ringStats().running);
}

// A phone that stops sending mid-mix (its process ended) holds the ring back
// while the playout waits for it, then the ring makes up the time in one
// long block. Every block's time is where its sound lies on the ring's
// timeline, so a recording of the taps runs on without a gap or an overlap.
TEST(AudioBridgeHub, TapTimesRunOnWhenAPhoneStopsSendingMidMix) {
    HubRig rig;
    rig.start();
    struct Tap {
        size_t samples;
        double time;
    };
    std::vector<Tap> taps;
    rig.hub->tapSlot()->setTap([&](const std::vector<float>& mix, const LaneBlocks&, double time, double) {
        taps.push_back({mix.size(), time});
    });
    uint32_t sent = 0;
    for (uint32_t seq = 0; seq < 200; ++seq) {
        rig.fromPhone(tokenOf(0xA1), seq, ramp(sent, 480), 1);
        if (seq < 100) rig.fromPhone(tokenOf(0xB2), seq, ramp(sent, 480), 2);
        sent += 480;
        rig.advance(0.010);
    }
    ASSERT_GT(rig.hub->ringStats().stats.lends, 0) << "the ring waited for the phone that left";
    ASSERT_TRUE(std::any_of(taps.begin(), taps.end(), [](const Tap& t) { return t.samples > 480; }));
    for (size_t i = 1; i < taps.size(); ++i) {
        EXPECT_NEAR(taps[i].time - taps[i - 1].time, double(taps[i - 1].samples) / 48000, 0.0015)
            << "tap " << i << " of " << taps[i].samples << " samples";
    }
}

// A tap's block says when its sound reached the computer, whatever delay
// the playout reads it with: a loud sample in a datagram on time is found
// at its arrival, also where datagrams that came late again and again (the
// ones behind each waiting for it) made the delay grow.
TEST(AudioBridgeHub, ATapsBlockSaysWhenItsSoundArrived) {
    struct Case {
        const char* name;
        int lateEvery;  // every so many datagrams one comes late (0: none)
        int lateBeats;  // by so many beats
        double delayAbove;
    };
    for (const Case c : {Case{"all on time", 0, 0, -1}, Case{"150 ms late every 0.4 s", 40, 15, 0.03}}) {
        SCOPED_TRACE(c.name);
        HubRig rig;
        rig.start();
        std::optional<double> heard;
        double delay = 0;
        rig.hub->tapSlot()->setTap([&](const std::vector<float>& mix, const LaneBlocks&, double time, double reached) {
            delay = time - RingClock::interval - reached;
            for (size_t i = 0; i < mix.size() && !heard; ++i)
                if (mix[i] > 0.5f) heard = reached + double(i) / 48000;
        });
        std::deque<std::pair<int, uint32_t>> waiting;  // in order: the beat each is due, its seq
        double sentAt = 0;
        constexpr uint32_t marked = 300;
        for (uint32_t seq = 0; seq <= marked + 40; ++seq) {
            const int beat = int(seq);
            const bool late = c.lateEvery && seq % uint32_t(c.lateEvery) == 0 && seq + 20 < marked;
            waiting.emplace_back(late ? beat + c.lateBeats : beat, seq);
            while (!waiting.empty() && waiting.front().first <= beat) {
                std::vector<int16_t> samples = tone(480, 1000);
                if (waiting.front().second == marked) {
                    samples[0] = 30000;
                    sentAt = rig.hubQueue->now();
                }
                rig.fromPhone(tokenOf(0xA1), waiting.front().second, samples);
                waiting.pop_front();
            }
            rig.advance(0.010);
        }
        ASSERT_TRUE(heard) << "the loud sample reached the tap";
        EXPECT_NEAR(*heard, sentAt, 0.0015) << "with a delay of " << delay * 1000 << " ms";
        EXPECT_GT(delay, c.delayAbove);
    }
}

// Quiet phones expire after 3 s, the microphone stops being active, and the
// default input goes back once 10 s passed without sound.
TEST(AudioBridgeHub, WatchdogExpiresQuietPhonesAndGivesTheInputBack) {
    HubRig rig;
    rig.start();
    rig.advance(1.0);
    EXPECT_EQ(rig.keeper->giveBacks, 1) << "the first tick gives back what an earlier run held";
    for (uint32_t seq = 0; seq < 10; ++seq) {
        rig.fromPhone(tokenOf(0xA1), seq, tone(480, 800));
        rig.advance(0.010);
    }
    ASSERT_TRUE(rig.hub->micActive());
    rig.advance(3.0);
    EXPECT_TRUE(rig.hub->micActive());
    EXPECT_TRUE(rig.hub->ringStats().running);
    rig.advance(1.0);
    EXPECT_FALSE(rig.hub->micActive());
    EXPECT_FALSE(rig.hub->ringStats().running);
    EXPECT_TRUE(rig.hub->micsShown().empty());
    EXPECT_EQ(rig.keeper->sending, (std::vector<bool>{true, false}));
    EXPECT_EQ(rig.keeper->giveBacks, 1);
    rig.advance(7.0);
    EXPECT_EQ(rig.keeper->giveBacks, 2);
    // An expired phone comes back as a new sender on its old flow.
    log::CaptureLines lines;
    rig.fromPhone(tokenOf(0xA1), 50, tone(480, 800));
    EXPECT_EQ(lines.count("Orvanex audio: new sender"), 1u);
    EXPECT_TRUE(rig.hub->ringStats().running);
}

TEST(AudioBridgeHub, ManualDelays) {
    struct Case {
        std::optional<double> ms;
        double shownMs;
        bool autoDelay;
    };
    const Case cases[] = {{10.0, 10.0, false}, {400.0, 300.0, false}, {std::nullopt, 0.0, true},
                          {-5.0, 0.0, false}};
    HubRig rig;
    rig.start();
    rig.fromPhone(tokenOf(0xA1), 1, tone(480, 800));
    for (const Case& c : cases) {
        rig.hub->setManualDelay("phone-a", c.ms);
        rig.hubQueue->runUntilIdle();
        auto shown = rig.hub->micsShown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_DOUBLE_EQ(shown[0].delayMs, c.shownMs);
        EXPECT_EQ(rig.hub->micDevices()[0].delayMs, c.shownMs);
        EXPECT_EQ(shown[0].autoDelay, c.autoDelay);
        auto devices = rig.hub->ringStats().devices;
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].second.wantedTrimSamples, AudioBridge::msToSamples(c.shownMs));
    }
    // Not finite: ignored.
    rig.hub->setManualDelay("phone-a", 20.0);
    rig.hub->setManualDelay("phone-a", std::nan(""));
    rig.hubQueue->runUntilIdle();
    EXPECT_DOUBLE_EQ(rig.hub->micsShown()[0].delayMs, 20.0);
}

MicAudioDevice dev(uint32_t id, std::string name) { return {id, std::move(name), "uid-" + std::to_string(id)}; }

TEST(AudioBridgeHub, DriverWatch) {
    struct Case {
        const char* name;
        std::optional<std::string> loopName;  // "audioDeviceName"
        std::vector<MicAudioDevice> inputs;
        std::optional<uint32_t> defaultIn;
        std::map<uint32_t, bool> running;
        std::map<uint32_t, uint32_t> frames;
        bool missing;
        std::vector<std::string> held;
        bool inUse;
        int slack;
    };
    const Case cases[] = {
        {"driver running with 512 frames", {}, {dev(1, "Built-in"), dev(2, "Mirola Mic")}, 1, {{2, true}}, {{2, 512}}, false, {},
         true, 3840},
        {"driver idle, size 0 kept", {}, {dev(2, "MIROLA MIC")}, 2, {{2, false}}, {{2, 0}}, false, {}, false, 1000},
        {"second driver name", {}, {dev(3, "Orvanex Mic")}, 3, {}, {{3, 16}}, false, {}, false,
         MicPlayout::Tuning::slackFor(16)},
        {"missing, product default moves to the loopback", {},
         {dev(1, "Mirola Old Device"), dev(5, "BlackHole 2ch")}, 1, {}, {}, true, {"BlackHole 2ch", "BlackHole 2ch"}, false, 1000},
        {"missing, product default moves to the named loopback", "loop audio",
         {dev(1, "Mirola Old Device"), dev(5, "BlackHole 2ch"), dev(6, "Loop Audio 2ch")}, 1, {}, {}, true,
         {"Loop Audio 2ch", "Loop Audio 2ch"}, false, 1000},
        {"missing, other default stays", {}, {dev(1, "Built-in"), dev(5, "BlackHole 2ch")}, 1, {}, {}, true, {}, false, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MicPlayout::Tuning tuning;
        tuning.slack = 1000;  // tells "left alone" from "set"
        HubRig rig(nullptr, tuning);
        if (c.loopName) rig.defaults->setString("audioDeviceName", *c.loopName);
        rig.devices->in = c.inputs;
        rig.devices->defaultIn = c.defaultIn;
        rig.devices->running = c.running;
        rig.devices->frames = c.frames;
        log::CaptureLines lines;
        rig.start();
        rig.advance(6.0);  // driver looked at on the first and the sixth tick
        EXPECT_EQ(rig.hub->driverMissing(), c.missing);
        EXPECT_EQ(rig.keeper->held, c.held);
        EXPECT_EQ(MicDriverUse::inUse(), c.inUse);
        EXPECT_EQ(rig.hub->ringStats().slack, c.slack);
        EXPECT_EQ(lines.count("Orvanex health: audio driver NOT installed"), c.missing ? 1u : 0u);
    }
}

// The log says the driver is missing only when it is: not while the sound
// server cannot be asked, nor while an installed plug-in is not listed yet.
TEST(AudioBridgeHub, ADriverNotListedYetIsNoMissingDriver) {
    struct Case {
        const char* name;
        bool unreadable;
        std::optional<bool> installed;
        bool missing;
        bool warned;
    } cases[] = {
        {"no sound server", true, false, false, false},
        {"installed, not listed yet", false, true, true, false},
        {"not installed", false, false, true, true},
        {"nobody can tell but the lists", false, std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubRig rig;
        rig.devices->in = {dev(1, "Built-in")};
        rig.devices->unreadable = c.unreadable;
        rig.devices->pluginInstalled = c.installed;
        log::CaptureLines lines;
        rig.start();
        rig.advance(6.0);
        EXPECT_EQ(rig.hub->driverMissing(), c.missing);
        EXPECT_EQ(lines.count("Orvanex health: audio driver NOT installed"), c.warned ? 1u : 0u);
    }
}

// A phone sends before the call microphone is there (the app started while
// it sent, a sound server that came late): the hold is taken once it is.
// When it comes back after the server lost it, the hold is taken again.
TEST(AudioBridgeHub, TheHoldWaitsForTheCallMicrophone) {
    HubRig rig;
    rig.keeper->callMicListed = false;
    rig.start();
    uint32_t seq = 0;
    const auto sendFor = [&](double seconds) {
        for (int i = 0; i < int(seconds * 100); ++i) {
            rig.fromPhone(tokenOf(0xA1), seq++, tone(480, 800));
            rig.advance(0.010);
        }
    };
    sendFor(0.5);
    EXPECT_EQ(rig.keeper->holds, 1);
    sendFor(1.0);
    EXPECT_EQ(rig.keeper->holds, 2) << "the watchdog asks again";
    rig.keeper->callMicListed = true;
    rig.hub->callMicPublished();
    sendFor(0.5);
    EXPECT_EQ(rig.keeper->holds, 3);
    sendFor(2.0);
    EXPECT_EQ(rig.keeper->holds, 3) << "taken: nobody asks again";

    rig.hub->callMicPublished();  // published again while held
    sendFor(0.5);
    EXPECT_EQ(rig.keeper->holds, 4);

    rig.advance(5.0);  // the phone fell quiet
    ASSERT_FALSE(rig.hub->micActive());
    rig.hub->callMicPublished();
    rig.advance(1.0);
    EXPECT_EQ(rig.keeper->holds, 4) << "no phone sends: nothing to hold";
}

// A loopback device as the default output would swallow call sound: the
// watchdog has it moved, every tick, and leaves other outputs alone.
TEST(AudioBridgeHub, LoopbackDefaultOutputIsMoved) {
    const std::pair<const char*, int> cases[] = {{"BlackHole 2ch", 3}, {"blackhole16", 3}, {"Speakers", 0}};
    for (auto [name, fixes] : cases) {
        SCOPED_TRACE(name);
        HubRig rig;
        rig.devices->out = {dev(1, "HDMI"), dev(7, name)};
        rig.devices->defaultOut = 7;
        rig.start();
        rig.advance(3.0);
        EXPECT_EQ(rig.keeper->fixes, fixes);
    }
}

// A sound server that hangs (restarting, busy with another client) holds up
// whatever asks it: the keeper taking the input on the first datagram does.
// The phone's sound goes on reaching the ring meanwhile, on the app's own
// queues and clocks.
TEST(AudioBridgeQueues, ASoundServerThatHangsHoldsUpNeitherTheDatagramsNorTheRingClock) {
    struct HangingKeeper : KeeperCalls {
        std::mutex gate;
        std::condition_variable opened;
        bool open = false;
        std::atomic<bool> hanging{false};
        bool holdDefaultMic() override {
            hanging = true;
            std::unique_lock l(gate);
            opened.wait(l, [&] { return open; });
            return KeeperCalls::holdDefaultMic();
        }
        void letGo() {
            std::lock_guard l(gate);
            open = true;
            opened.notify_all();
        }
    };
    auto keeper = std::make_shared<HangingKeeper>();
    HubRig rig(nullptr, {}, {}, std::nullopt, [&](AudioBridge::Setup& setup) {
        HubRig::appQueues(setup);
        setup.defaultInput = keeper;
    });
    std::atomic<int> blocks{0};
    rig.hub->tapSlot()->setTap([&](const std::vector<float>&, const LaneBlocks&, double, double) { ++blocks; });
    rig.hub->start(0);
    // Before the rig goes: its shutdown waits for the keeper.
    struct LetGo {
        HangingKeeper& keeper;
        ~LetGo() { keeper.letGo(); }
    } letGo{*keeper};
    ASSERT_TRUE(waitFor([&] { return rig.hub->boundPort() != 0; }, 20));
    PacedMicPhone phone(rig.hub->boundPort(), 3000, [](int step) { return ramp(uint32_t(step) * 480, 480); });
    ASSERT_TRUE(waitFor([&] { return keeper->hanging.load(); }, 20)) << "the first datagram takes the input";
    const int64_t packets = rig.hub->counters().packets;
    const int ticks = blocks.load();
    EXPECT_TRUE(waitFor([&] { return rig.hub->counters().packets >= packets + 50 && blocks.load() >= ticks + 50; }, 20))
        << "datagrams " << rig.hub->counters().packets - packets << ", ring blocks " << blocks.load() - ticks
        << " while the sound server hangs";
    keeper->letGo();
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard l(keeper->lock);
        return keeper->holds == 1;
    }, 20));
    phone.stop();
}

// On the app's own queues the datagrams and the ring clock run at real-time
// priority; the watchdog, which waits on the sound server, does not.
TEST(AudioBridgeQueues, OnlyTheSoundsTimeKeepingRunsAtRealTimePriority) {
    if (!test::realTimeAllowed()) GTEST_SKIP() << "this process may not run threads at real-time priority";
    HubRig rig(nullptr, {}, {}, std::nullopt, HubRig::appQueues);
    int hub = -1, watchdog = -1;
    rig.hub->queue()->sync([&] { hub = test::policyHere(); });
    rig.hub->watchdogQueue()->sync([&] { watchdog = test::policyHere(); });
    EXPECT_EQ(hub, SCHED_FIFO);
    EXPECT_EQ(watchdog, SCHED_OTHER);
}

}  // namespace
}  // namespace mirola::test
