// The ring clock beating on the hub queue: the sound a beat makes does not
// depend on when it runs, a hub with nothing taking its sound as it is made
// runs its beats ten at a time, a recorder or a tap that comes finds every
// beat due before it written at once, and a hub that stood still for
// seconds skips ahead instead of running every beat it missed. On a manual
// clock here; HubRest and the app-queue tests take the same road with a
// real socket and real clocks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/MicRing.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"
#include "tests/Support/ProcessorWait.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {
namespace {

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

// Beats each run as it falls due (a recorder listens live from the start),
// each datagram handed over as it arrives, against beats at rest, each
// datagram reaching the hub only when it next runs (as a wake takes what
// waits at the socket) with the time it arrived: the same frames reach the
// ring.
TEST(HubBeats, TheRingIsTheSameHoweverLateTheBeatsRun) {
    auto ringAfterScript = [](bool rests) {
        HubRig rig;
        if (!rests) rig.hub->listenLive(true);
        // The watchdog's looks fall between milliseconds, never on a beat.
        rig.hubQueue->advance(0.0005);
        rig.start();
        rig.hubQueue->advance(0.0005);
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
                if (rests && rig.hub->ringStats().running)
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
        if (rests) rig.hub->listenLive(true);
        return std::make_pair(rig.ring->writeIndex(), fileOf(rig.dir / "ring.shm"));
    };
    const auto live = ringAfterScript(false);
    const auto rested = ringAfterScript(true);
    EXPECT_GT(live.first, 80000u);
    EXPECT_EQ(rested.first, live.first);
    EXPECT_TRUE(rested.second == live.second) << "the frames in the ring differ";
}

// Nothing takes the sound as it is made: the ring is written every tenth
// beat. A recorder (told to the hub) or a tap that comes finds every beat
// due before it written, and from then on each beat is written as it falls
// due; after they leave the hub rests again.
TEST(HubBeats, ARecorderOrATapThatComesHasEveryBeatWrittenAsItFallsDue) {
    HubRig rig;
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
        {"a tap", [&] { rig.hub->tapSlot()->setTap([](const std::vector<float>&, const LaneBlocks&, double, double) {}); },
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
        setup.uptime = [q = setup.queue, &stood] { return q->now() + stood; };
        setup.arrivalClock = setup.uptime;
        setup.camera = setup.uptime;
    });
    rig.start();
    std::vector<double> levels;  // the mix's RMS, a tap block each
    rig.hub->tapSlot()->setTap([&](const std::vector<float>& mix, const LaneBlocks&, double, double) {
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

// The app's road whole: the hub on its own real-time queue and the real
// clocks, a phone on a clock of its own sending a tone through the real
// socket, and nobody listening live. The hub rests: its clock wakes every
// tenth beat and each wake takes what waited at the socket, by the kernel's
// arrival stamps, so the ring's write index moves about ten times a second,
// and the ring holds the tone whole, at its pitch: the playout neither
// paused, cut, re-placed nor stepped the phone's sound. An attempt where the
// machine held the phone's thread long enough to send late (10 ms, a
// datagram), or the hub's long enough to skip ahead (tests/Support/
// ProcessorWait.h), says nothing of the road: it is made again.
TEST(HubBeats, AtRestTheSocketsDatagramsTakenInBunchesMakeTheWholeSound) {
    const int steps = 300;
    std::string excused;
    auto attempt = [&](bool* judged) {
        *judged = true;
        ProcessorWait waits({{0, "the phone", 0.010, {PacedMicPhone::threadName}}, {0, "the hub", 0.5, {"mirola.aud"}}});
        HubRig rig(nullptr, {}, {}, std::nullopt, HubRig::appQueues);
        rig.start(0);
        ASSERT_TRUE(waitFor([&] { return rig.hub->boundPort() != 0; }, 20));
        // The ring as its reader maps it.
        const int fd = ::open((rig.dir / "ring.shm").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        void* mapped = ::mmap(nullptr, MicRing::fileBytes, PROT_READ, MAP_SHARED, fd, 0);
        ::close(fd);
        ASSERT_NE(mapped, MAP_FAILED);
        const auto* bytes = static_cast<const uint8_t*>(mapped);
        auto writeIndex = [&] {
            uint32_t i = 0;
            std::memcpy(&i, bytes + MicRing::writeIndexOffset, sizeof i);
            return i;
        };
        std::vector<float> heard;
        uint32_t readTo = writeIndex();
        int moves = 0;
        auto read = [&] {
            const uint32_t to = writeIndex();
            if (to == readTo) return;
            ++moves;
            for (; readTo != to; ++readTo) {
                float left = 0;
                std::memcpy(&left, bytes + MicRing::slotOffset(readTo), sizeof left);
                heard.push_back(left);
            }
        };
        PacedMicPhone phone(rig.hub->boundPort(), steps, [](int step) { return toneBlock(step); });
        // Read every millisecond or two, as long as the phone sends and its
        // sound plays out after it.
        const auto until = [&] { return phone.sent() == steps && rig.hub->counters().packets == steps; };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!until() && std::chrono::steady_clock::now() < end) {
            read();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const int movesWhileSending = moves;
        // Before the sound's end starves the playout (a pause of its own).
        const AudioBridge::RingStats ring = rig.hub->ringStats();
        const auto tail = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (std::chrono::steady_clock::now() < tail) {
            read();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const AudioBridge::Counters counters = rig.hub->counters();
        rig.hub->shutdown();
        ::munmap(mapped, MicRing::fileBytes);
        ASSERT_EQ(counters.packets, steps) << "the beats took every datagram from the socket";
        EXPECT_EQ(counters.staleDrops, 0);
        // At most one move a wake, about one wake for ten beats; a clock
        // that never rests moves the ring at every beat. A slow machine (a
        // sanitizer's build) wakes it more often, never for every beat.
        EXPECT_LE(movesWhileSending, steps / 2) << "the clock did not rest";

        // What the road did wrong, judged at the end.
        std::vector<std::string> faults;
        auto fault = [&](bool wrong, const std::string& what) {
            if (wrong) faults.push_back(what);
        };
        const MicPlayout::Stats& st = ring.stats;
        fault(st.pauses || st.cuts || st.droppedOwed || st.resampledSamples || st.replacements || st.drops || st.steps ||
                  st.gapFills || st.jumps,
              "the playout: pauses " + std::to_string(st.pauses) + ", cuts " + std::to_string(st.cuts) +
                  ", dropped owed " + std::to_string(st.droppedOwed) + ", resampled " +
                  std::to_string(st.resampledSamples) + ", re-placed " + std::to_string(st.replacements) +
                  ", drops " + std::to_string(st.drops) + ", steps " + std::to_string(st.steps) + ", gap fills " +
                  std::to_string(st.gapFills) + ", jumps " + std::to_string(st.jumps));
        // The tone from its first to its last sound, less the fades at its ends.
        size_t first = 0, last = heard.size();
        while (first < last && heard[first] == 0) ++first;
        while (last > first && heard[last - 1] == 0) --last;
        const size_t fade = 480;
        ASSERT_GT(last, first + 2 * fade) << "nothing of the phone reached the ring";
        fault(std::fabs(double(last - first) - steps * 480.0) > 960,
              "the ring holds " + std::to_string(last - first) + " samples of the tone, the phone sent " +
                  std::to_string(steps * 480));
        const double amp = 12000.0 / 32768, omega = 2 * M_PI * 440 / 48000;
        // The pitch from 1 s in. A lane's first arrivals set the line its
        // later ones are timed by, and where they came a little late on a
        // busy machine that is read away, a little faster, once earlier ones
        // lower the line: from 1 s in by as much as the phone's sends from
        // half a second in came earlier than any before.
        const size_t settled = first + 48000;
        const double readAwayMs = phone.lineFallsAfterMs(50);
        size_t splices = 0, quiet = 0, crossings = 0, up = 0, down = 0;
        for (size_t n = first + fade; n + 1 < last - fade; ++n) {
            if (std::fabs(heard[n + 1] - 2 * heard[n] + heard[n - 1]) > amp * omega * omega + amp * omega / 4) ++splices;
            if (n >= settled && heard[n - 1] < 0 && heard[n] >= 0) {
                if (crossings++ == 0) up = n;
                down = n;
            }
        }
        for (size_t n = first + fade; n + 480 < last - fade; n += 480) {
            double sum = 0;
            for (size_t k = n; k < n + 480; ++k) sum += double(heard[k]) * heard[k];
            quiet += std::sqrt(sum / 480) < amp / 4;
        }
        ASSERT_GT(crossings, 100u);
        fault(splices != 0, std::to_string(splices) + " splices");
        fault(quiet != 0, std::to_string(quiet) + " 10 ms blocks without the tone");
        const double hz = double(crossings - 1) * 48000 / double(down - up);
        const double readAway = 440 * readAwayMs / 1000 / (double(down - up) / 48000);
        fault(std::fabs(hz - 440) > 0.2 + readAway, "the tone at " + std::to_string(hz) + " Hz (the phone's line fell " +
                                                        std::to_string(readAwayMs) + " ms after its first half second)");
        if (faults.empty()) return;
        std::string all;
        for (const std::string& f : faults) all += "\n  " + f;
        if (const auto held = waits.beyondBearing()) {
            excused = held->told();
            std::printf("%s; it says nothing of the road:%s\n", excused.c_str(), all.c_str());
            *judged = false;
            return;
        }
        ADD_FAILURE() << waits.told() << "; the phone's clock woke " << phone.lateMostMs() << " ms late at most:" << all;
    };
    for (int n = 1; n <= 3; ++n) {
        bool judged = true;
        attempt(&judged);
        if (HasFailure() || judged) return;
    }
    GTEST_SKIP() << "a thread of the road waited for a processor longer than it bears in every attempt, the last: "
                 << excused;
}

}  // namespace
}  // namespace mirola::test
