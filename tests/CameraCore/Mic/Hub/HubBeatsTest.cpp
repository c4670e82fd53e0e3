// The ring clock beating on the hub queue: the sound a beat makes does not
// depend on when it runs, a hub with nothing taking its sound as it is made
// runs its beats ten at a time, a recorder or a tap that comes finds every
// beat due before it written at once, and a hub that stood still for
// seconds skips ahead instead of running every beat it missed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"

namespace mirola::test {
namespace {

// A hub whose ring clock beats on the hub queue, datagrams stamped on its
// own clock.
void beatsOnTheHubQueue(AudioBridge::Setup& setup, bool rests) {
    setup.ringQueue = setup.queue;
    setup.arrivalClock = setup.uptime;
    setup.restsUnheard = rests;
}

std::vector<int16_t> toneBlock(int step) {
    std::vector<int16_t> s(480);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = int16_t(std::lrint(12000 * std::sin(2 * M_PI * 440 * double(step * 480 + int(i)) / 48000)));
    return s;
}

std::string fileOf(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// One phone's datagrams, each at the millisecond it arrives: 10 ms apart
// with a few ms of jitter, one lost, and 300 ms held back then sent at once.
struct Arrival {
    int ms;
    uint32_t seq;
};
std::vector<Arrival> script() {
    std::vector<Arrival> out;
    for (uint32_t seq = 0; seq < 170; ++seq) {
        if (seq == 40) continue;
        int ms = int(seq) * 10 + int((seq * 7) % 5);
        if (ms >= 900 && ms < 1200) ms = 1200;
        out.push_back({ms, seq});
    }
    std::stable_sort(out.begin(), out.end(), [](const Arrival& a, const Arrival& b) { return a.ms < b.ms; });
    return out;
}

// Ticks on a ring queue of their own, each datagram handed over as it
// arrives, against beats on the hub queue at rest, each datagram reaching
// the hub only when it next runs (as a wake takes what waits at the socket)
// with the time it arrived: the same frames reach the ring.
TEST(HubBeats, TheRingIsTheSameHoweverLateTheBeatsRun) {
    auto ringAfterScript = [](bool beats) {
        HubRig rig(nullptr, {}, {}, std::nullopt, [&](AudioBridge::Setup& setup) {
            if (beats) beatsOnTheHubQueue(setup, true);
        });
        // The watchdog's looks fall between milliseconds, never on a tick.
        rig.hubQueue->advance(0.0005);
        rig.ringQueue->advance(0.0005);
        rig.start();
        rig.hubQueue->advance(0.0005);
        rig.ringQueue->advance(0.0005);
        std::vector<std::pair<Arrival, double>> held;
        auto deliver = [&](const Arrival& a, double at) {
            rig.deliver(AudioPacket::seal(body(7, a.seq, toneBlock(int(a.seq))), tokenOf(0xA1)), 1, "192.168.1.20",
                        51000, at);
        };
        auto release = [&] {
            for (const auto& [a, at] : held) deliver(a, at);
            held.clear();
        };
        const auto arrivals = script();
        size_t next = 0;
        for (int ms = 0; ms < 1900; ++ms) {
            for (; next < arrivals.size() && arrivals[next].ms == ms; ++next) {
                if (beats && rig.hub->ringStats().running)
                    held.emplace_back(arrivals[next], rig.hubQueue->now());
                else
                    deliver(arrivals[next], rig.hubQueue->now());
            }
            // What waits at the socket is taken before the hub runs anything.
            if (auto due = rig.hubQueue->nextDeadline(); due && *due <= rig.hubQueue->now() + 0.001 + 1e-9) release();
            rig.advance(0.001);
        }
        release();
        // A recorder coming has every beat due by now written.
        if (beats) rig.hub->listenLive(true);
        return std::make_pair(rig.ring->writeIndex(), fileOf(rig.dir / "ring.shm"));
    };
    const auto ticks = ringAfterScript(false);
    const auto beats = ringAfterScript(true);
    EXPECT_GT(ticks.first, 80000u);
    EXPECT_EQ(beats.first, ticks.first);
    EXPECT_TRUE(beats.second == ticks.second) << "the frames in the ring differ";
}

// Nothing takes the sound as it is made: the ring is written every tenth
// beat. A recorder (told to the hub) or a tap that comes finds every beat
// due before it written, and from then on each beat is written as it falls
// due; after they leave the hub rests again.
TEST(HubBeats, ARecorderOrATapThatComesHasEveryBeatWrittenAsItFallsDue) {
    HubRig rig(nullptr, {}, {}, std::nullopt, [](AudioBridge::Setup& setup) { beatsOnTheHubQueue(setup, true); });
    rig.start();
    int step = 0;
    // Steps of 10 ms with the phone's datagram each; how often the ring's
    // write index moved.
    auto run = [&](int steps) {
        int moves = 0;
        for (int i = 0; i < steps; ++i, ++step) {
            const uint32_t before = rig.ring->writeIndex();
            rig.fromPhone(tokenOf(0xA1), uint32_t(step), toneBlock(step));
            rig.advance(0.010);
            moves += rig.ring->writeIndex() != before;
        }
        return moves;
    };
    run(50);  // the playout settles
    EXPECT_LE(run(40), 4) << "a resting clock writes every tenth beat";

    struct Comer {
        const char* who;
        std::function<void()> come, leave;
    } comers[] = {
        {"a recorder", [&] { rig.hub->listenLive(true); }, [&] { rig.hub->listenLive(false); }},
        {"a tap", [&] { rig.hub->tapSlot()->setTap([](const std::vector<float>&, const LaneBlocks&, double) {}); },
         [&] { rig.hub->tapSlot()->clear(); }},
    };
    for (const Comer& c : comers) {
        SCOPED_TRACE(c.who);
        run(5);  // mid-rest: beats due and not yet written
        const uint32_t before = rig.ring->writeIndex();
        c.come();
        EXPECT_GT(rig.ring->writeIndex(), before) << "the beats due before it were written when it came";
        EXPECT_EQ(run(30), 30) << "each beat written as it falls due";
        c.leave();
        run(10);  // its last wake comes a beat later
        EXPECT_LE(run(40), 4) << "at rest again";
    }
}

// The hub stood still for 3 s (its thread or the whole process stopped)
// while the phone's datagrams piled up at the socket: the wake after it
// runs a beat or two, not the 300 it missed, drops what came meanwhile as
// stale, and the phone's tone is heard again from its next datagrams.
TEST(HubBeats, AHubThatStoodStillSkipsAheadAndThePhoneIsHeardAgain) {
    double stood = 0;
    HubRig rig(nullptr, {}, {}, std::nullopt, [&](AudioBridge::Setup& setup) {
        beatsOnTheHubQueue(setup, true);
        setup.uptime = [q = setup.queue, &stood] { return q->now() + stood; };
        setup.arrivalClock = setup.uptime;
        setup.camera = setup.uptime;
    });
    rig.start();
    std::vector<double> levels;  // the mix's RMS, a tap block each
    rig.hub->tapSlot()->setTap([&](const std::vector<float>& mix, const LaneBlocks&, double) {
        double sum = 0;
        for (float v : mix) sum += double(v) * v;
        levels.push_back(mix.empty() ? 0 : std::sqrt(sum / double(mix.size())));
    });
    uint32_t seq = 0;
    auto send = [&](int steps) {
        for (int i = 0; i < steps; ++i, ++seq) {
            rig.fromPhone(tokenOf(0xA1), seq, toneBlock(int(seq)));
            rig.advance(0.010);
        }
    };
    send(100);
    const int64_t staleBefore = rig.hub->counters().staleDrops;
    const double stallStart = rig.hubQueue->now() + stood;
    stood += 3.0;
    for (int i = 0; i < 300; ++i, ++seq)
        rig.deliver(AudioPacket::seal(body(7, seq, toneBlock(int(seq))), tokenOf(0xA1)), 1, "192.168.1.20", 51000,
                    stallStart + 0.010 * i);
    const size_t blocksBefore = levels.size();
    rig.advance(0.010);
    EXPECT_LE(levels.size() - blocksBefore, 3u) << "beats run in the wake after the stall";
    EXPECT_GE(rig.hub->counters().staleDrops - staleBefore, 290);
    send(150);
    ASSERT_GE(levels.size(), 50u);
    const double quietest = *std::min_element(levels.end() - 50, levels.end());
    EXPECT_GT(quietest, 0.2) << "the phone's tone is heard again";
}

}  // namespace
}  // namespace mirola::test
