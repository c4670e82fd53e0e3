// The sound's whole road across processes: a phone process sends "MRA1"
// datagrams of a ramp over UDP on 127.0.0.1, the hub (this process) judges
// them and runs its ring clock, and a recorder process pulls "Mirola Mic"
// through the plug-in into a WAV file. Every clock moves in the same 10 ms
// steps, so the result is exact and the run takes no real time to speak of.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "CameraCore/Link/HTTPHead.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Ring/MicRing.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "tests/CameraCore/Mic/Hub/HubRig.h"
#include "tests/MicPlugin/RampSignal.h"
#include "tests/Support/ChildProcess.h"

namespace mirola::test {
namespace {
namespace fs = std::filesystem;

std::vector<int16_t> leftChannel(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<int16_t> left;
    for (size_t off = 44; off + 4 <= b.size(); off += 4) {
        int16_t l;
        std::memcpy(&l, &b[off], 2);
        left.push_back(l);
    }
    return left;
}

class MicHubEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-hub-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("MIROLA_HOME", tmpl, 1);
    }
    void TearDown() override {
        unsetenv("MIROLA_HOME");
        fs::remove_all(home_);
    }
    fs::path home_;
};

TEST_F(MicHubEndToEnd, PairedPhoneIsRecordedWholeAndAStrangerIsNeverHeard) {
    Defaults defaults(home_ / "defaults.json");
    Keychain keychain(home_ / "keychain");
    PairingDesk desk(defaults, keychain, clocks::camera(), [] { return std::string("482913"); });
    HubRig rig(SerialQueue::create("mic-hub-e2e-socket"), {}, MicRing::path(), desk.gate());
    rig.start(0);
    const uint16_t port = rig.hub->boundPort();
    ASSERT_NE(port, 0);

    ChildProcess phone({MIROLA_TEST_PHONE_PATH, std::to_string(port)}, ChildProcess::Talk{});
    ChildProcess stranger({MIROLA_TEST_PHONE_PATH, std::to_string(port)}, ChildProcess::Talk{});
    // The phone pairs with the code the desk shows and keeps the token of
    // the answer; the stranger makes up a token of its own.
    std::string sent = phone.ask("pairhead " + desk.showCode());
    std::string head;
    for (char ch : sent) head += ch == '|' ? std::string("\r\n") : std::string(1, ch);
    HTTPHeadResult parsed = HTTPHeadParser::parseAll(head, 16384);
    ASSERT_EQ(parsed.kind, HTTPHeadResult::Kind::head) << sent;
    PairReply reply = desk.pair(parsed.head, "Test Mac");
    ASSERT_EQ(phone.ask("paired " + std::to_string(reply.status()) + " " + reply.body()), "ok");
    ASSERT_EQ(stranger.ask("token " + PairingToken::random().hex()), "ok");

    // The recorder reads the ring live: told to the hub, as the app's source
    // tells it of each program recording "Mirola Mic".
    rig.hub->listenLive(true);
    const fs::path wav = home_ / "take.wav";
    ChildProcess recorder({MIROLA_MIC_RECORD_PATH, "--plugin", MIROLA_MIC_PLUGIN_PATH, "--simulated", "--seconds",
                           "6", wav.string()},
                          ChildProcess::Talk{});

    // (step of 10 ms) the phone sends during steps [50, 350): 3 s of ramp.
    const int firstSend = 50;
    const int sends = 300;
    const uint64_t wanted = 6 * 48000;
    uint64_t recorded = 0;
    int64_t expected = 0;
    int delayAtStart = -1;
    // While the ring clock stops, a datagram wakes the hub through the
    // socket's own thread; while it runs, it waits at the socket for the
    // next beat, and counts as arrived when it was sent, before that beat.
    auto send = [&](ChildProcess& from, int seq) {
        ASSERT_EQ(from.ask("send " + std::to_string(seq)), "ok");
        ++expected;
        if (rig.hub->ringStats().running) {
            ASSERT_TRUE(rig.arrived()) << "datagram lost on loopback";
            return;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!rig.hub->ringStats().running) {
            rig.hubQueue->runUntilIdle();
            auto c = rig.hub->counters();
            if (c.packets + c.refused >= expected) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "datagram lost on loopback";
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    for (int step = 0; recorded < wanted && step < 700; ++step) {
        if (step >= firstSend && step < firstSend + sends) {
            const int seq = step - firstSend;
            ASSERT_NO_FATAL_FAILURE(send(phone, seq));
            ASSERT_NO_FATAL_FAILURE(send(stranger, seq));
        }
        rig.advance(0.010);
        if (step == firstSend + 10) delayAtStart = rig.hub->ringStats().delay;
        std::string answer = recorder.ask("tick 10");
        ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        recorded = std::strtoull(answer.c_str() + 3, nullptr, 10);
    }
    // A recorder still short of its take is told to stop, so a fault fails
    // the test instead of leaving it waiting.
    std::string done = recorded < wanted ? recorder.ask("stop") : recorder.readLine();
    ASSERT_EQ(done.rfind("done 288000 frames", 0), 0u) << done;
    EXPECT_EQ(recorder.wait(), 0);
    phone.ask("exit");
    stranger.ask("exit");

    auto c = rig.hub->counters();
    EXPECT_EQ(c.packets, sends);
    EXPECT_EQ(c.refused, sends) << "every datagram of the stranger is refused";
    EXPECT_EQ(c.lastSeq, static_cast<uint32_t>(sends - 1));
    EXPECT_EQ(desk.phoneIDs(), std::vector<std::string>{"test-phone"});

    std::vector<int16_t> left = leftChannel(wav);
    ASSERT_EQ(left.size(), 288000u);
    // Sound only between the first and the last sounding frame.
    size_t first = 0;
    while (first < left.size() && left[first] == 0) ++first;
    size_t end = left.size();
    while (end > first && left[end - 1] == 0) --end;
    ASSERT_LT(first, end) << "nothing of the phone was recorded";
    std::vector<int16_t> sound(left.begin() + static_cast<std::ptrdiff_t>(first),
                               left.begin() + static_cast<std::ptrdiff_t>(end));
    // The fades where the phone starts and stops are the only places where
    // the ramp is not itself.
    const size_t fade = 144;
    ASSERT_GT(sound.size(), 2 * fade);
    std::vector<int16_t> body(sound.begin() + fade, sound.end() - fade);
    RampShape shape = shapeOf(body);
    EXPECT_EQ(shape.leadingSilence, 0u);
    EXPECT_EQ(shape.gaps, 0u);
    EXPECT_EQ(shape.jumps, 0u);
    EXPECT_EQ(rampIndex(body.front()), fade) << "the ramp starts at its first sample";
    // It runs to the end: the last samples of the closing fade may round to
    // silence in 16 bits.
    const int64_t lastSent = (int64_t{sends} * 480 - 1) % kRampPeriod;
    const int64_t lastHeard = rampIndex(body.back()) + int64_t{fade};
    EXPECT_LE(lastSent - lastHeard, 4);
    EXPECT_GE(lastSent - lastHeard, 0);
    // The sound comes as late as the playout holds it plus the plug-in's
    // reading lag (7200 frames for the recorder's 512-frame cycles), within
    // one ring tick and one cycle.
    const int64_t latency = static_cast<int64_t>(first) - int64_t{firstSend} * 480;
    const int64_t readerLag = 7200;
    EXPECT_GE(latency, delayAtStart + readerLag);
    EXPECT_LE(latency, delayAtStart + readerLag + 480 + 512);
}

}  // namespace
}  // namespace mirola::test
