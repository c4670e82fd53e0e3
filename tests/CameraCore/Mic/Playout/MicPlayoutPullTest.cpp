#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "CameraCore/Mic/Playout/MicPlayout.h"
#include "CameraCore/Mic/Playout/PlayoutMath.h"

namespace mirola {
namespace {

std::vector<int16_t> level(int n, int16_t v = 16384) { return std::vector<int16_t>(static_cast<size_t>(n), v); }

std::vector<int16_t> ramp(int n) {
    std::vector<int16_t> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<int16_t>(i * 37 - 9000);
    return s;
}

TEST(MicPlayoutPull, NothingDueBeforeTheFirstPacket) {
    MicPlayout playout;
    LaneBlocks out{{"stale", {1.0f}}};
    EXPECT_EQ(playout.pull(5.0, out), 0);
    EXPECT_TRUE(out.empty());
    playout.push("a", 1, 1, level(480), 5.0);
    out["stale"] = {1.0f};
    EXPECT_EQ(playout.pull(5.0, out), 0);  // nothing due yet
    EXPECT_TRUE(out.empty());
}

TEST(MicPlayoutPull, LateTickProducesAtMostTheCatchUpCap) {
    MicPlayout playout;
    playout.start(1.0);
    playout.start(2.0);  // the first start holds
    LaneBlocks out;
    EXPECT_EQ(playout.pull(1.21, out), 7200);
    EXPECT_EQ(playout.stats().droppedOwed, 2880);
    EXPECT_EQ(playout.written(), 10080);
}

// The reader starts one packet behind the newest audio plus its trim above
// the smallest heard trim; integer positions read the buffer exactly and
// positions before it read silence.
TEST(MicPlayoutPull, ReadsBufferedSamplesAndSilenceOutsideThem) {
    MicPlayout playout;
    playout.setTrim("b", 240);
    const std::vector<int16_t> a = ramp(480);
    playout.push("a", 1, 1, a, 0.0);
    playout.push("b", 1, 1, level(480), 0.0);
    LaneBlocks out;
    ASSERT_EQ(playout.pull(0.004, out), 192);
    const MicPlayout::Lane& lane = *playout.lane("a");
    for (size_t i = 0; i < 192; ++i) {
        ASSERT_EQ(out["a"][i], lane.buf[i]) << i;
        ASSERT_EQ(out["b"][i], 0.0f) << i;
    }
}

// Reading in blocks gives each position's own sample (within float rounding
// where wide fused multiply-adds are used), wherever a block meets the
// buffer's edges, steps off one sample, or wraps its fraction.
TEST(MicPlayoutPull, BlockReadsMatchReadingEachPosition) {
    struct Case {
        const char* name;
        int64_t bufStart;
        double first;  // position of the first read, relative to bufStart
        double step;
        int count;
    };
    const Case cases[] = {
        {"whole samples", 0, 10.0, 1.0, 64},
        {"slightly slow", 0, 10.3, 0.9999, 61},
        {"slightly fast, fraction wraps", 0, 20.9995, 1.0003, 77},
        {"from before the buffer into it", 0, -12.25, 1.0, 40},
        {"across the buffer's start", 1000, -3.5, 1.0001, 33},
        {"past the buffer's end", 0, 170.75, 1.0, 40},
        {"half steps", 0, 30.1, 0.5, 48},
        {"double steps", 0, 30.1, 2.0, 48},
        {"far along the lane", int64_t{1} << 40, 55.4, 0.99995, 90},
        {"negative start", -500, 20.2, 1.0, 32},
        {"fewer than a block", 0, 40.5, 1.0, 5},
    };
    MicPlayout::Lane lane;
    lane.buf.resize(200);
    for (size_t i = 0; i < lane.buf.size(); ++i) lane.buf[i] = static_cast<float>(std::sin(0.37 * static_cast<double>(i)) * 0.9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lane.bufStart = c.bufStart;
        lane.end = c.bufStart + static_cast<int64_t>(lane.buf.size());
        // Every alignment of the blocks against the buffer's edges.
        for (int shift = 0; shift < 12; ++shift) {
            std::vector<double> pos(static_cast<size_t>(c.count));
            for (int j = 0; j < c.count; ++j) pos[static_cast<size_t>(j)] = static_cast<double>(c.bufStart) + c.first + shift + c.step * j;
            std::vector<float> got(pos.size());
            playout::readSamples(lane, pos.data(), c.count, got.data());
            for (size_t j = 0; j < pos.size(); ++j) ASSERT_NEAR(got[j], playout::readSample(lane, pos[j]), 1e-6) << shift << " " << j;
        }
    }
}

// The delay follows its target in steps, every lane read that much earlier
// or later with a crossfade, never by reading slower or faster for seconds
// (heard as every phone off its pitch): at the first pull, when a phone's
// lateness raises the target, and when that phone goes and the delay passes
// the target by more than the headroom.
TEST(MicPlayoutPull, DelayStepsToItsTarget) {
    MicPlayout::Tuning tuning;
    tuning.slack = 0;  // target = need + margin + fade
    MicPlayout playout(tuning);
    const int onTime = 48 + 1440 + 144;  // one on-time packet: the lowest bucket
    playout.push("a", 1, 1, level(480), 0.0);
    ASSERT_EQ(playout.targetSamples(), onTime);
    LaneBlocks out;
    ASSERT_EQ(playout.pull(0.005, out), 240);
    EXPECT_EQ(playout.delaySamples(), onTime);
    int k = 1;
    for (; k < 300; ++k) {
        playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        // Once b's packets are held up 32 ms on the way and come together:
        // a spike, which alone asks nothing.
        if (k < 146 || k > 149) playout.push("b", 1, static_cast<uint32_t>(k), level(480), 0.01 * k);
        if (k == 149)
            for (int j = 146; j <= 149; ++j) playout.push("b", 1, static_cast<uint32_t>(j), level(480), 1.492);
        ASSERT_EQ(playout.pull(0.01 * k + 0.005, out), 480);
    }
    ASSERT_EQ(playout.targetSamples(), onTime) << "a single spike raised the target";
    // Again four of b's packets held up 32 ms: spikes that recur raise the
    // need, and the delay follows in one pull, the readers moved back as
    // far, crossfading from where they were.
    for (; k < 303; ++k) {
        playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        ASSERT_EQ(playout.pull(0.01 * k + 0.005, out), 480);
    }
    const double before = *playout.lane("a")->pos;
    playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
    for (int j = 300; j < 304; ++j) playout.push("b", 1, static_cast<uint32_t>(j), level(480), 3.032);
    const int raised = playout.targetSamples();
    ASSERT_GT(raised, onTime + 1400);
    ASSERT_EQ(playout.pull(0.01 * k + 0.005, out), 480);
    EXPECT_EQ(playout.delaySamples(), raised);
    EXPECT_NEAR(*playout.lane("a")->pos, before + 480 - (raised - onTime), 1e-6);
    EXPECT_EQ(playout.lane("a")->xLeft, 0) << "the crossfade ended within the pull";
    // b goes, and the lateness the delay covered with it: the delay comes
    // back to the target at once, a cut, and the reader moves on as far.
    ++k;
    playout.remove("b");
    const double moved = *playout.lane("a")->pos;
    playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
    ASSERT_EQ(playout.targetSamples(), onTime);
    ASSERT_EQ(playout.pull(0.01 * k + 0.005, out), 480);
    EXPECT_EQ(playout.delaySamples(), onTime);
    EXPECT_NEAR(*playout.lane("a")->pos, moved + 480 + (raised - onTime), 1e-6);
    EXPECT_EQ(playout.stats().cuts, 1);
    EXPECT_EQ(playout.stats().cutSamples, raised - onTime);
    EXPECT_EQ(playout.stats().pauses, 0);
}

// A hiccup of the whole road (the machine or the sound server stood still
// 150 ms): the beats due meanwhile find nothing, and the phone's datagrams
// land at once after it. That is no jitter of the path the delay should
// cover from then on: the need does not rise, and the delay the hold
// stretched comes back to its target at once, crossfaded. Hiccups that
// recur hold the delay up while they recur; once they stop it comes back
// down within the need's keep, again in one step.
TEST(MicPlayoutPull, AHiccupOfTheWholeRoadLeavesTheDelayWhereItWas) {
    const struct {
        const char* name;
        std::vector<double> hiccups;  // when each began, s
    } cases[] = {
        {"once", {20.0}},
        {"three times, five seconds apart", {20.0, 25.0, 30.0}},
    };
    constexpr double kStall = 0.15;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicPlayout::Tuning tuning;
        tuning.slack = 0;  // target = need + margin + fade
        MicPlayout playout(tuning);
        LaneBlocks out;
        // Each packet's arrival: a few ms of the path's own jitter, or the
        // end of a hiccup it fell into.
        auto arrival = [&](int64_t k) {
            const double at = 0.01 * double(k) + 0.001 + 0.002 * double(k % 3);
            for (double h : c.hiccups)
                if (at >= h && at < h + kStall) return h + kStall + 0.00001 * double(k);
            return at;
        };
        auto stalled = [&](double t) {
            return std::any_of(c.hiccups.begin(), c.hiccups.end(), [&](double h) { return t >= h && t < h + kStall; });
        };
        const double last = c.hiccups.back();
        const double end = last + tuning.peakKeep + 2.0;
        int before = 0, most = 0;
        int64_t k = 0;
        for (int64_t j = 0; 0.01 * double(j) < end; ++j) {
            const double beat = 0.01 * double(j) + 0.005;
            // Beats due while the road stood still run after it, before what
            // landed then.
            if (!stalled(beat))
                for (; arrival(k) <= beat; ++k) playout.push("a", 1, uint32_t(k + 1), level(480), arrival(k));
            playout.pull(beat, out);
            if (beat < c.hiccups.front()) before = playout.targetSamples();
            if (beat > c.hiccups.front()) most = std::max(most, playout.targetSamples());
            // A second after each hiccup, the delay is at its target again.
            for (double h : c.hiccups) {
                if (beat > h + 1.0 && beat < h + 1.0 + 0.01) {
                    EXPECT_LE(playout.delaySamples(), playout.targetSamples() + tuning.headroom) << beat;
                }
            }
        }
        EXPECT_GT(before, 0);
        if (c.hiccups.size() == 1) {
            EXPECT_LE(most, before + 48) << "one hiccup raised the target";
        } else {
            EXPECT_GE(most, before + 100 * 48) << "recurring hiccups are waited out";
        }
        // Once they stopped, within the keep.
        EXPECT_LE(playout.targetSamples(), before + 48);
        EXPECT_LE(playout.delaySamples(), playout.targetSamples() + tuning.headroom);
        const MicPlayout::Stats& s = playout.stats();
        // The first two found the delay short and paused; the rest it waited out.
        const auto paused = int64_t(std::min<size_t>(c.hiccups.size(), 2));
        EXPECT_EQ(s.pauses, paused);
        EXPECT_GE(s.cuts, paused);
        EXPECT_EQ(s.drops, 0);
    }
}

// Phones whose clocks run apart are read between their samples: the output
// still follows each phone's tone, with no step where the readers switch
// between blocks of samples or between ticks (an odd count of phones too).
TEST(MicPlayoutPull, ToneReadBetweenItsSamplesStaysSmooth) {
    constexpr double kOmega = 2 * M_PI * 440.0 / MicPlayout::sampleRate, kAmp = 0.5;
    for (int phones : {2, 3}) {
        MicPlayout::Tuning tuning;
        tuning.slack = 0;  // a delay to read behind
        MicPlayout playout(tuning);
        LaneBlocks out;
        std::vector<int64_t> sent(static_cast<size_t>(phones), 0);
        std::map<std::string, std::vector<float>> heard;
        for (int k = 0; k < 300; ++k) {
            for (int p = 0; p < phones; ++p) {
                std::vector<int16_t> tone(480);
                for (int16_t& v : tone) v = static_cast<int16_t>(std::lround(32768 * kAmp * std::sin(kOmega * static_cast<double>(sent[p]++))));
                playout.push("p" + std::to_string(p), 1, static_cast<uint32_t>(k + 1), tone, 0.01 * k * (1.0 - 4e-5 * (p + 1)));
            }
            playout.pull(0.01 * k + 0.005, out);
            if (k < 100) continue;  // faded in and settled
            for (const auto& [id, block] : out) heard[id].insert(heard[id].end(), block.begin(), block.end());
        }
        EXPECT_EQ(playout.stats().pauses, 0);
        ASSERT_EQ(heard.size(), static_cast<size_t>(phones));
        for (const auto& [id, y] : heard) {
            ASSERT_GT(y.size(), 90000u);
            // A tone's second difference stays within amp * omega^2; a tap read
            // one sample off breaks it by about amp * omega.
            for (size_t n = 1; n + 1 < y.size(); ++n)
                ASSERT_LT(std::fabs(y[n + 1] - 2 * y[n] + y[n - 1]), kAmp * kOmega * kOmega * 1.05 + 1e-4) << id << " " << n;
            const double pos = *playout.lane(id)->pos;
            EXPECT_NE(pos, std::floor(pos)) << id << " is read between its samples";
        }
    }
}

// Runs two phones on exact time for `seconds`, then asks one for another
// trim: its reader moves by at most the steering limit per sample, toward
// the new trim however far away it is.
TEST(MicPlayoutPull, SteeringIsRateLimited) {
    const struct {
        double seconds;
        int from, trim;
        double perPull;
    } cases[] = {
        {11.0, 0, 2000, 480 * 0.005},      // large error: fast limit
        {11.0, 0, 10, 480 * 0.0005},       // small error: normal limit
        {5.0, 0, 10, 480 * 0.005},         // settling lane: fast limit
        {11.0, 0, 14400, 480 * 0.005},     // the largest alignment delay, asked at once
        {11.0, 14400, 0, -480 * 0.005},    // and given back at once
    };
    for (const auto& c : cases) {
        MicPlayout playout;
        LaneBlocks out;
        playout.setTrim("a", c.from);
        int k = 0;
        for (; 0.01 * k < c.seconds; ++k) {
            playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
            playout.push("b", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
            ASSERT_EQ(playout.pull(0.01 * k + 0.005, out), k == 0 ? 240 : 480);
        }
        ASSERT_NEAR(playout.lane("a")->inForce, c.from, 1e-6);
        playout.setTrim("a", c.trim);
        playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        playout.push("b", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        ASSERT_EQ(playout.pull(0.01 * k + 0.005, out), 480);
        EXPECT_NEAR(playout.lane("a")->inForce, c.from + c.perPull, 1e-6) << c.trim;
        EXPECT_NEAR(playout.lane("b")->inForce, 0.0, 1e-6);
        EXPECT_EQ(playout.stats("a")->wantedTrimSamples, c.trim);
        EXPECT_EQ(playout.stats().jumps, 0);
    }
}

// One phone stops sending: the pulls stop short within the slack (one lend),
// then a hold fades out and plays silence, the delay that grows is cut once it
// passes the limit, and when the phone is absent the hold ends.
TEST(MicPlayoutPull, StarvingPhoneLendsThenHoldsThenCuts) {
    MicPlayout playout;
    LaneBlocks out;
    int k = 0;
    for (; k < 100; ++k) {
        playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        ASSERT_EQ(playout.pull(0.01 * k + 0.005, out), k == 0 ? 240 : 480);
    }
    EXPECT_EQ(playout.stats(), MicPlayout::Stats{});

    bool sawHold = false, sawFirstCut = false;
    for (; k < 200; ++k) {
        const double now = 0.01 * k + 0.005;
        const MicPlayout::Stats before = playout.stats();
        const int produced = playout.pull(now, out);
        const MicPlayout::Stats& s = playout.stats();
        const int64_t withheld = std::llround(now * 48000) - playout.written();
        if (s.pauses == 0) {
            EXPECT_LE(withheld, playout.tuning().slack) << k;
            EXPECT_EQ(s.lends, withheld >= 961 ? 1 : 0) << k;
        }
        if (before.pauses == 0 && s.pauses == 1) {
            sawHold = true;
            ASSERT_GT(produced, 144);
            const std::vector<float>& o = out["a"];
            EXPECT_GT(o[0], 0.0f);
            for (size_t i = 144; i < o.size(); ++i) ASSERT_EQ(o[i], 0.0f) << i;
            EXPECT_EQ(s.pauseSamples, produced - 144);
        }
        if (before.cuts == 0 && s.cuts == 1) {
            sawFirstCut = true;
            EXPECT_EQ(s.cutSamples, 4801);  // cut at 21601 back to 16800
        }
    }
    EXPECT_TRUE(sawHold);
    EXPECT_TRUE(sawFirstCut);
    const MicPlayout::Stats& s = playout.stats();
    EXPECT_EQ(s.pauses, 1);
    EXPECT_EQ(s.lends, 1);
    EXPECT_FALSE(playout.holding());
    EXPECT_FALSE(playout.stats("a")->synced);  // absent
    // Cut at every 4801 samples past the limit, and the rest of the hold's
    // growth cut back when it ended.
    EXPECT_GE(s.cuts, 2);
    EXPECT_EQ(s.pauseSamples, s.cutSamples + playout.delaySamples());
    EXPECT_EQ(playout.delaySamples(), 0);
    // Absent, the phone no longer stalls the clock.
    EXPECT_EQ(playout.pull(0.01 * k + 0.005, out), 480);
}

TEST(MicPlayoutPull, StarvingPhoneIsDroppedWhileAnotherPlays) {
    MicPlayout playout;
    LaneBlocks out;
    for (int k = 0; k < 150; ++k) {
        playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        if (k < 50) playout.push("b", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        playout.pull(0.01 * k + 0.005, out);
    }
    EXPECT_EQ(playout.stats().drops, 1);
    EXPECT_EQ(playout.stats("b")->drops, 1);
    EXPECT_FALSE(playout.stats("b")->synced);
    EXPECT_EQ(playout.stats().pauses, 0);
    playout.push("a", 1, 151, level(480), 1.5);
    EXPECT_EQ(playout.pull(1.505, out), 480);
    EXPECT_FLOAT_EQ(out["a"][200], 0.5f);
    EXPECT_EQ(out["b"][200], 0.0f);

    // The dropped phone comes back: re-placed and in sync again.
    for (int k = 151; k < 250; ++k) {
        playout.push("a", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        playout.push("b", 1, static_cast<uint32_t>(k + 1), level(480), 0.01 * k);
        playout.pull(0.01 * k + 0.005, out);
    }
    EXPECT_TRUE(playout.stats("b")->synced);
    EXPECT_FLOAT_EQ(out["b"][200], 0.5f);
    EXPECT_EQ(playout.stats().pauses, 0);
}

// A phone stalls for 8.75 s, long enough for the hub to forget it (a new
// playout when it was alone, its lane removed beside another phone), then
// sends its whole backlog at once, between two ticks or over several: within
// a second it plays at the normal delay again, and its steady tone shows no
// splice, only the crossfade of the jump (and its onset after the silence).
TEST(MicPlayoutPull, AStalledPhonesBacklogIsBackOnTimeAtOnce) {
    constexpr double kOmega = 2 * M_PI * 997.0 / MicPlayout::sampleRate, kAmp = 0.5;
    // A tap read one sample off breaks the tone's second difference by about
    // amp * omega; a fade or crossfade adds at most a tenth of that.
    constexpr double kSplice = kAmp * kOmega * kOmega + kAmp * kOmega / 4;
    constexpr double kStallAt = 10.0, kStall = 8.75, kForgetAfter = 3.0, kBack = kStallAt + kStall;
    const struct {
        const char* name;
        bool alone;
        double spread;  // the backlog arrives over this long
        int late;       // ...but for its last packets, which come two ticks later
        bool capped;    // more of it than a lane holds comes between two ticks
    } cases[] = {
        {"alone, between two ticks", true, 0.002, 0, false},
        {"alone, over several ticks", true, 0.03, 0, false},
        {"alone, more than the lane holds", true, 0.012, 0, true},
        {"beside another phone", false, 0.002, 0, false},
        {"beside another phone, over several ticks", false, 0.03, 0, false},
        {"beside another phone, its last 200 ms later", false, 0.002, 20, false},
        {"beside another phone, its last 50 ms later", false, 0.002, 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto playout = std::make_unique<MicPlayout>();
        LaneBlocks out;
        int64_t made = 0, madeB = 0;
        uint32_t seq = 0, seqB = 0;
        auto tone = [&](int64_t& n) {
            std::vector<int16_t> v(480);
            for (int16_t& x : v) x = static_cast<int16_t>(std::lround(32768 * kAmp * std::sin(kOmega * static_cast<double>(n++))));
            return v;
        };
        const int64_t stalled = std::llround(kStallAt / 0.01), resumed = std::llround(kBack / 0.01);
        auto arrival = [&](int64_t packet) {
            if (packet < stalled || packet >= resumed) return 0.01 * static_cast<double>(packet);
            if (packet >= resumed - c.late) return kBack + 0.02;
            return kBack + c.spread * static_cast<double>(packet - stalled) / static_cast<double>(resumed - stalled);
        };
        std::vector<float> heard;
        bool forgotten = false;
        int64_t packet = 0;
        for (int k = 0; 0.01 * k < kBack + 3.0; ++k) {
            const double tick = 0.01 * k + 0.005;
            for (; arrival(packet) <= tick; ++packet) playout->push("a", 1, ++seq, tone(made), arrival(packet));
            if (!c.alone) playout->push("b", 1, ++seqB, tone(madeB), tick - 0.004);
            if (!forgotten && tick > kStallAt + kForgetAfter) {
                forgotten = true;
                if (c.alone)
                    playout = std::make_unique<MicPlayout>();
                else
                    playout->remove("a");
            }
            const int n = playout->pull(tick, out);
            if (tick > kBack && out.count("a")) heard.insert(heard.end(), out["a"].begin(), out["a"].begin() + n);
            if (tick > kBack + 1.0) {
                // The normal delay: the trim in force is the wanted one, 0.
                ASSERT_LE(std::abs(playout->stats("a")->trimSamples), 48) << tick;
            }
        }
        const auto onset = std::find_if(heard.begin(), heard.end(), [](float v) { return v != 0.0f; });
        ASSERT_LT(onset + 200, heard.end());
        const size_t from = static_cast<size_t>(onset - heard.begin()) + 1;
        for (size_t n = from; n + 1 < heard.size(); ++n)
            ASSERT_LT(std::fabs(heard[n + 1] - 2 * heard[n] + heard[n - 1]), kSplice) << n - from;
        EXPECT_EQ(playout->stats().pauses, 0);
        EXPECT_EQ(playout->stats().aheadDropped > 0, c.capped);
    }
}

// A phone stalls while another sends, then sends what it held back as fast
// as it can, the way a phone that froze does: its lane forgotten meanwhile
// or kept, its backlog landing at once or its first half a packet every few
// milliseconds, with a pause halfway where the phone fell behind even at
// that (long enough for its lane to run dry), and the other phone's
// datagrams held up behind it, long enough for that lane to be dropped too. That is the stalled phone's doing, not the
// network's jitter: neither phone's need rises, the common delay stays where
// it was, and from a second after the return both phones are read on time
// at their own pitch.
TEST(MicPlayoutPull, AStalledPhonesBacklogRaisesNobodysDelay) {
    constexpr double kAmp = 0.3, kBack = 18.75;
    const struct {
        const char* name;
        double stall;       // seconds without a packet
        bool forgotten;     // the lane removed meanwhile, as the hub does after 3 s
        double pace;        // the backlog's first half's packets this far apart
        double pause;       // the backlog stops this long halfway
        double heldBack;    // the other phone's datagrams wait this long behind it
    } cases[] = {
        {"forgotten, at once", 8.75, true, 0, 0, 0},
        {"forgotten, with a pause, the other held back", 8.75, true, 0, 0.12, 0.08},
        {"forgotten, a packet every 6 ms, a long pause, the rest at once", 8.75, true, 0.006, 0.45, 0},
        {"kept, with a pause, the other held back", 2.0, false, 0, 0.12, 0.08},
        {"kept, a packet every 6 ms, a long pause, the rest at once", 2.0, false, 0.006, 0.45, 0},
        {"kept, the other held back longer than its lane plays", 2.0, false, 0, 0, 0.3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MicPlayout playout;
        LaneBlocks out;
        struct Phone {
            const char* id;
            double hz;
            int64_t made = 0;
            uint32_t seq = 0;
            std::vector<float> heard;
        } phones[] = {{"a", 997, 0, 0, {}}, {"b", 200, 0, 0, {}}};
        auto tone = [&](Phone& p) {
            std::vector<int16_t> v(480);
            for (int16_t& x : v)
                x = static_cast<int16_t>(std::lround(32768 * kAmp * std::sin(2 * M_PI * p.hz * double(p.made++) / 48000)));
            return v;
        };
        const double stallAt = kBack - c.stall;
        // The backlog: everything from the stall to the return, at kBack,
        // but for its second half, which comes `pause` later.
        const int64_t stalled = std::llround(stallAt / 0.01), resumed = std::llround(kBack / 0.01);
        const int64_t half = (resumed - stalled) / 2;
        const double drained = kBack + 0.0005 + c.pace * double(half) + c.pause;
        auto arrivalA = [&](int64_t packet) {
            if (packet < stalled) return 0.01 * double(packet) + 0.001;
            if (packet >= resumed) return std::max(0.01 * double(packet) + 0.001, drained);
            return packet - stalled < half ? kBack + 0.0005 + c.pace * double(packet - stalled) : drained;
        };
        auto arrivalB = [&](int64_t packet) {
            const double at = 0.01 * double(packet) + 0.002 + 0.002 * double(packet % 3);
            return at >= kBack && at < kBack + c.heldBack ? kBack + c.heldBack : at;
        };
        int needBefore = 0, delayBefore = 0;
        int64_t a = 0, b = 0;
        bool forgotten = false;
        for (int k = 0; 0.01 * k < drained + 4.0; ++k) {
            const double tick = 0.01 * k + 0.005;
            for (; arrivalA(a) <= tick; ++a) playout.push("a", 1, ++phones[0].seq, tone(phones[0]), arrivalA(a));
            for (; arrivalB(b) <= tick; ++b) playout.push("b", 1, ++phones[1].seq, tone(phones[1]), arrivalB(b));
            if (c.forgotten && !forgotten && tick > stallAt + 3.0) {
                forgotten = true;
                playout.remove("a");
            }
            if (tick < stallAt) {
                needBefore = playout.needSamples();
                delayBefore = playout.delaySamples();
            }
            const int n = playout.pull(tick, out);
            if (tick > drained + 1.0) {
                for (Phone& p : phones) p.heard.insert(p.heard.end(), out[p.id].begin(), out[p.id].begin() + n);
                ASSERT_LE(playout.needSamples(), needBefore + 48) << tick;
                ASSERT_LE(playout.delaySamples(), delayBefore) << tick;
                ASSERT_LE(std::abs(playout.stats("a")->trimSamples), 48) << tick;
            }
        }
        EXPECT_EQ(playout.stats().pauses, 0);
        if (c.heldBack > 0.2) {
            EXPECT_GE(playout.stats("b")->drops, 1) << "the other phone's lane ran dry";
        }
        for (Phone& p : phones) {
            SCOPED_TRACE(p.id);
            size_t first = 0, last = 0, crossings = 0;
            for (size_t i = 1; i < p.heard.size(); ++i) {
                if (p.heard[i - 1] < 0 && p.heard[i] >= 0) {
                    if (crossings++ == 0) first = i;
                    last = i;
                }
            }
            ASSERT_GT(crossings, 100u);
            EXPECT_NEAR(double(crossings - 1) * 48000 / double(last - first), p.hz, 0.05);
        }
    }
}

}  // namespace
}  // namespace mirola

namespace mirola {
namespace {

// Phones that misbehave in every way a datagram allows (sessions, sequence
// numbers, sizes, timing) while the settings change: the lanes stay
// consistent and bounded and every produced sample is a finite value.
TEST(MicPlayoutPull, HostileSendersKeepLanesConsistent) {
    std::mt19937 rng(7);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    MicPlayout playout;
    LaneBlocks out;
    const std::string ids[] = {"a", "b", "c"};
    uint32_t seq[3] = {0, 0, 0}, session[3] = {1, 1, 1};
    double now = 0;
    for (int step = 0; step < 4000; ++step) {
        now += pick(0, 30) * 0.001;
        const int who = pick(0, 2);
        switch (pick(0, 9)) {
            case 0: session[who] += 1; break;
            case 1: seq[who] -= static_cast<uint32_t>(pick(0, 5)); break;
            case 2: seq[who] += static_cast<uint32_t>(pick(2, 200000)); break;
            case 3: playout.setTrim(ids[who], pick(-100, 20000)); break;
            case 4: playout.setHeard(ids[who], pick(0, 1) == 1); break;
            case 5:
                if (pick(0, 20) == 0) playout.remove(ids[who]);
                break;
            case 6:
                // The backlog of a stall, sent all at once.
                if (pick(0, 10) == 0)
                    for (int i = 0; i < 500; ++i) playout.push(ids[who], session[who], ++seq[who], std::vector<int16_t>(480, 9000), now);
                break;
            default: break;
        }
        std::vector<int16_t> samples(static_cast<size_t>(pick(0, 1500)));
        for (int16_t& v : samples) v = static_cast<int16_t>(pick(-32768, 32767));
        playout.push(ids[who], session[who], ++seq[who], samples, now);
        if (pick(0, 2) == 0) {
            const int n = playout.pull(now, out);
            for (const auto& [id, block] : out) {
                ASSERT_EQ(block.size(), static_cast<size_t>(n));
                for (float v : block) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 4.0f) << id;
            }
        }
        for (const MicPlayout::Lane& lane : playout.lanes()) {
            ASSERT_EQ(lane.end, lane.bufStart + static_cast<int64_t>(lane.buf.size())) << lane.id;
            ASSERT_LE(lane.buf.size(), static_cast<size_t>(2 * MicPlayout::maxAheadSamples)) << lane.id;
        }
    }
    // The script reached the placement paths, not only the plain ones.
    const MicPlayout::Stats& s = playout.stats();
    EXPECT_GT(s.replacements, 0);
    EXPECT_GT(s.gapFills, 0);
    EXPECT_GT(s.repeats, 0);
    EXPECT_GT(s.pauses + s.drops, 0);
    EXPECT_GT(s.steps, 0);
    EXPECT_GT(s.aheadDropped, 0);
}

}  // namespace
}  // namespace mirola
