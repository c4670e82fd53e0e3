/*
 * Checks the receiving side of the camera link, from single headers up to a whole connection.
 * Small builders make heads and bodies, which become frames that are posted into the shared state
 * under a hand-set clock, so freshness and ordering can be tested to the millisecond without
 * waiting. The connection tests go the other way: raw request bytes are fed in, and a recording
 * delegate notes the replies, bodies, counts and closes that come out. In the shared state an
 * arrival is announced first, and the time it returns is then used to build and deliver the frame.
 */
#include "CameraCore/Link/ReceivedFrame.h"

#include <gtest/gtest.h>

#include "CameraCore/Link/FrameReceiver.h"
#include "CameraCore/Link/ListenerBackoff.h"

namespace mirola {
namespace {

// The map holds extra headers by lower-case name, while mount is a separate argument. The content
// type is fixed, so a test that needs a head without one resets that field afterwards.
HTTPHead headWith(std::map<std::string, std::string> pairing, std::optional<std::string> mount = std::nullopt) {
    HTTPHead h("POST", "/frame", 3, std::move(mount), std::nullopt, std::nullopt, std::move(pairing), "image/jpeg");
    return h;
}

// Copies the characters into a shared, constant buffer. Sharing it lets a test compare body
// pointers to tell a passed-on picture from a copied one.
FrameBody bodyOf(std::string_view s) { return std::make_shared<const std::vector<uint8_t>>(s.begin(), s.end()); }

TEST(ListenerBackoffTest, DelaysGrowToEightSecondsAndRestartWhenReady) {
    ListenerBackoff b;
    std::vector<double> got;
    // Seven calls go two past the first 8, which shows that the delay stays at its ceiling instead
    // of doubling to 16.
    for (int i = 0; i < 7; ++i) got.push_back(b.nextDelay());
    EXPECT_EQ(got, (std::vector<double>{0.5, 1, 2, 4, 8, 8, 8}));
    // A success returns to the first step, 0.5, and not just one step back to 4.
    b.ready();
    EXPECT_EQ(b.nextDelay(), 0.5);
}

TEST(ReceivedFrameTest, HeadersBecomeFields) {
    struct Case {
        std::map<std::string, std::string> pairing;
        // Optional values keep a sequence of 0, which is valid, apart from a missing or unreadable
        // one.
        std::optional<uint64_t> capture, sequence;
        bool keyframe;
    };
    // Numbers must be plain digits that fit 64 bits: "12a", "-1", "+5" and the empty string all
    // give no value. 18446744073709551615 is the largest that fits, and one more gives no value
    // instead of wrapping to 0. The keyframe flag needs exactly "1", so "true" and "01" count as
    // false. A bad header costs its own field, and the frame is still made.
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt, false},
        {{{"x-mirola-capture-time", "1234567"}, {"x-mirola-seq", "0"}, {"x-mirola-keyframe", "1"}}, 1234567, 0, true},
        {{{"x-mirola-capture-time", "12a"}, {"x-mirola-seq", "-1"}, {"x-mirola-keyframe", "true"}},
         std::nullopt, std::nullopt, false},
        {{{"x-mirola-capture-time", "18446744073709551615"}, {"x-mirola-seq", "18446744073709551616"}},
         UINT64_MAX, std::nullopt, false},
        {{{"x-mirola-capture-time", ""}, {"x-mirola-seq", "+5"}, {"x-mirola-keyframe", "01"}},
         std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        const auto f = ReceivedFrame::make(bodyOf("abc"), headWith(c.pairing, "lr"), 4.5, "phone");
        EXPECT_EQ(f.captureMicros, c.capture);
        EXPECT_EQ(f.sequence, c.sequence);
        EXPECT_EQ(f.keyframe, c.keyframe);
        EXPECT_EQ(f.mount, "lr");
        EXPECT_EQ(f.contentType, "image/jpeg");
        EXPECT_EQ(f.size(), 3u);
    }
}

// Time moves when a test writes t. The function from fn() holds a pointer to this object, so the
// clock must stay in place and outlive the state that uses it; the tests declare it first for that
// reason.
struct ManualClock {
    double t = 0;
    ClockFn fn() {
        return [this] { return t; };
    }
};

TEST(ReceiverSharedStateTest, NewestPictureOfEachDeviceOldestFirst) {
    ManualClock clock;
    ReceiverSharedState s(ReceiverLimits::standard(), clock.fn());
    // Plays one full arrival. The clock is set first because pictureArrived reads it, and
    // arrival.now then becomes the receipt time of the frame, which decides the order in which
    // frames are taken.
    auto post = [&](const std::string& device, double at, std::string_view body) {
        clock.t = at;
        auto arrival = s.pictureArrived(device, false);
        s.deliver(ReceivedFrame::make(bodyOf(body), headWith({}), arrival.now, device), headWith({}));
    };
    post("A", 1.0, "a1");
    post("A", 2.0, "a2");
    post("A", 3.0, "a3");
    // With nothing taken in between, a2 replaces a1 and a3 replaces a2. One frame is left for A
    // and two were overwritten.
    auto taken = s.takeLatestFrames();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(std::string(taken[0].body->begin(), taken[0].body->end()), "a3");
    EXPECT_EQ(s.snapshot().overwritten, 2);

    // A's slot was emptied by the take above, so this picture overwrites nothing and the count
    // stays at 2.
    post("A", 10.0, "a");
    post("B", 9.5, "b");  // an older time arriving later still sorts first
    taken = s.takeLatestFrames();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].device, "B");
    EXPECT_EQ(taken[1].device, "A");
    // Taking removes the frames, so a second take finds nothing until another picture is
    // delivered.
    EXPECT_TRUE(s.takeLatestFrames().empty());
    EXPECT_FALSE(s.takeLatestFrame());
    EXPECT_EQ(s.snapshot().overwritten, 2);
    // Totals count deliveries, not frames still waiting: three from the first round and two from
    // the second, four of the five from A.
    EXPECT_EQ(s.snapshot().frames, 5);
    EXPECT_EQ(s.snapshot().devices.at("A").frames, 4);
}

TEST(ReceiverSharedStateTest, StatesAreKeptWhenALaterPictureCarriesNone) {
    ManualClock clock;
    ReceiverSharedState s(ReceiverLimits::standard(), clock.fn());
    HTTPHead first = headWith({}, "pu");
    first.thermal = "serious";
    first.pressure = "nominal";
    // This head carries no mount, thermal or pressure, so whatever the snapshot shows for them
    // after the second picture must come from the first.
    HTTPHead second = headWith({});
    second.contentType = std::nullopt;
    for (const HTTPHead* h : {&first, &second}) {
        clock.t += 1;
        auto arrival = s.pictureArrived("P", false);
        s.deliver(ReceivedFrame::make(bodyOf("xy"), *h, arrival.now, "P"), *h);
    }
    const auto c = s.snapshot();
    EXPECT_EQ(c.lastMount, "pu");
    EXPECT_EQ(c.thermal, "serious");
    EXPECT_EQ(c.pressure, "nominal");
    EXPECT_EQ(c.lastReceiptAt, 2.0);
    EXPECT_EQ(c.latestBytes, 2);
    // The per-device receipt keeps old states just as the overall snapshot does, while its frame
    // count and time move on to 2 and 2.0.
    const DeviceReceipt expected{2, 2.0, "pu", "serious", "nominal", std::nullopt};
    EXPECT_EQ(c.devices.at("P"), expected);
    // Keeping the last mount applies to the summary alone. The frame itself still says that its
    // own head had none.
    EXPECT_FALSE(s.takeLatestFrame()->mount);

    // The last picture came at 2.0 and streaming lasts for less than two seconds after it, so
    // 3.999 still counts and exactly 4.0 does not.
    clock.t = 3.999;
    EXPECT_TRUE(s.isStreaming());
    clock.t = 4.0;
    EXPECT_FALSE(s.isStreaming());
}

TEST(ReceiverSharedStateTest, CallbacksRunOutsideTheLockInOrder) {
    ManualClock clock;
    ReceiverSharedState s(ReceiverLimits::standard(), clock.fn());
    std::vector<std::string> events;
    // Remembers the address of the body the tap saw. It is used for comparison and is not
    // dereferenced.
    const void* tapped = nullptr;
    s.setReplyHeaders([&](const std::string& device) {
        events.push_back("headers " + device);
        return ReplyHeaders{{"X-Mirola-Mount", "pd"}};
    });
    // Calling snapshot() here would hang if the tap ran with a non-recursive lock held. The logged
    // value is 0, so the tap runs before the picture is counted.
    s.setFrameTap([&](const ReceivedFrame& f) {
        tapped = f.body.get();
        events.push_back("tap " + std::to_string(s.snapshot().frames));  // a reader inside a callback
    });
    // Takes the frame from inside the callback, which works only if the frame is stored before the
    // callback runs. An equal pointer proves that tap and taker share one buffer.
    s.setOnFrameAvailable([&] {
        auto f = s.takeLatestFrame();
        events.push_back(std::string("available ") + (f && f->body.get() == tapped ? "same body" : "copied"));
    });
    s.setStatsProvider([] { return std::string(R"({"fps":30})"); });

    // The reply headers are asked for here, before any frame exists, which is why "headers P"
    // comes first in the events.
    const auto arrival = s.pictureArrived("P", false);
    EXPECT_EQ(arrival.extraHeaders, (ReplyHeaders{{"X-Mirola-Mount", "pd"}}));
    s.deliver(ReceivedFrame::make(bodyOf("jpeg"), headWith({}), arrival.now, "P"), headWith({}));
    EXPECT_EQ(events, (std::vector<std::string>{"headers P", "tap 0", "available same body"}));
    EXPECT_EQ(s.stats(), R"({"fps":30})");
    // Clearing the provider falls back to an empty JSON object, so a reader of stats() still gets
    // valid JSON.
    s.setStatsProvider(nullptr);
    EXPECT_EQ(s.stats(), "{}");
}

TEST(ActiveSendersTest, SeatedWhileFresh) {
    const ReceiverLimits limits;
    struct Step {
        double at;
        std::string device;  // empty: only look
        bool cable;
        std::vector<std::string> seated;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // A phone keeps its seat for less than 5 s after its last picture, so 2 gives 6.999 in and 7
    // out. A cable sender gets 1 s, so 1.0 gives 1.999 in and 2.0 out. In the last case A lapses
    // at 5 and B stays, so A returning at 11 is seated behind B, although it was first at the
    // start.
    const Case cases[] = {
        {"phone stops after 2 s",
         {{0, "A", false, {"A"}}, {1, "A", false, {"A"}}, {2, "A", false, {"A"}},
          {6.999, "", false, {"A"}}, {7, "", false, {}}}},
        {"cable relays every 0.5 s then pauses",
         {{0, "C", true, {"C"}}, {0.5, "C", true, {"C"}}, {1.0, "C", true, {"C"}},
          {1.999, "", false, {"C"}}, {2.0, "", false, {}}}},
        {"a phone that pauses goes to the end",
         {{0, "A", false, {"A"}}, {0.5, "B", false, {"A", "B"}}, {4, "B", false, {"A", "B"}},
          {8, "B", false, {"B"}}, {10, "", false, {"B"}}, {11, "A", false, {"B", "A"}}}},
    };
    for (const auto& c : cases) {
        ActiveSenders senders;
        for (const auto& step : c.steps) {
            if (!step.device.empty()) {
                // Both calls use the step's time, so one step stands for a picture that begins and
                // completes at the same instant.
                senders.record(step.device, step.cable, step.at, limits);
                senders.touch(step.device, step.at);  // the picture completes
            }
            EXPECT_EQ(senders.seated(step.at), step.seated) << c.name << " at " << step.at;
        }
    }
}

// A delegate that records what one connection asks for.
struct Recorder : ReceiverConnection::Delegate {
    // Setting this to nullopt makes the sender unidentified, which leads to a 401 and to draining.
    std::optional<std::string> device = "phone";
    std::vector<int> statuses;
    std::vector<std::string> bodies;
    std::vector<ReceiverCount> counts;
    // A counter and not a flag, so that closing twice shows up as an error.
    int closes = 0;

    std::optional<std::string> identify(const HTTPHead&) override { return device; }
    bool isCable(const HTTPHead&) override { return false; }
    void count(ReceiverCount which) override { counts.push_back(which); }
    void recordSender(const std::string&, bool) override {}
    ReceiverSharedState::Arrival pictureArrived(const std::string&, bool) override { return {}; }
    void deliver(ReceivedFrame frame, const HTTPHead&) override {
        bodies.emplace_back(frame.body->begin(), frame.body->end());
    }
    std::string stats() override { return "{}"; }
    // Notes the status and reports nothing back. The test plays the transport itself by calling
    // sendCompleted when it wants a reply to be finished.
    void send(const ReceiverReply& reply) override { statuses.push_back(reply.status); }
    void close() override { ++closes; }
};

// Views the text without copying it, so the string must outlive the span.
std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(ReceiverConnectionTest, PicturesSurviveAnySplitOfTheStream) {
    // Two pictures ask to be kept alive and the third does not. The half head after "third" must
    // be ignored, since the connection is ending by then.
    const std::string stream =
        "POST /frame HTTP/1.1\r\nContent-Length: 5\r\nX-Mirola-Keep-Alive: 1\r\n\r\nfirst"
        "POST /frame?n=2 HTTP/1.1\r\nContent-Length: 6\r\nX-Mirola-Keep-Alive: 1\r\n\r\nsecond"
        "POST /frame HTTP/1.1\r\nContent-Length: 5\r\n\r\nthirdPOST /frame HTTP/1.1\r\n";
    // A chunk of 1 feeds single bytes and the largest feeds the whole stream in one call, so
    // boundaries fall inside heads, line ends and bodies.
    for (size_t chunk = 1; chunk <= stream.size(); ++chunk) {
        Recorder r;
        ReceiverConnection c(r, ReceiverLimits::standard());
        for (size_t at = 0; at < stream.size(); at += chunk) c.receive(bytesOf(stream).subspan(at, std::min(chunk, stream.size() - at)));
        ASSERT_EQ(r.bodies, (std::vector<std::string>{"first", "second", "third"})) << "chunk " << chunk;
        EXPECT_EQ(r.statuses, (std::vector<int>{200, 200, 200}));
        // All three pictures are delivered but served() is 2, with the last one still in the
        // replying phase.
        EXPECT_EQ(c.served(), 2);
        EXPECT_EQ(c.phase(), ReceiverConnection::Phase::replying);
        c.sendCompleted(true);
        c.sendCompleted(false);
        EXPECT_EQ(r.closes, 1);
    }
}

TEST(ReceiverConnectionTest, IdleRule) {
    const std::string picture = "POST /frame HTTP/1.1\r\nContent-Length: 2\r\nX-Mirola-Keep-Alive: 1\r\n\r\nok";
    struct Case {
        std::string name;
        std::string sent;
        bool counted;
    };
    // An idle drop is counted when the peer stalls partway through a request or sends nothing at
    // all. Silence between two kept-alive pictures is normal and is not counted, but "POST" after
    // a picture starts a new request and is. Draining is not counted either.
    const Case cases[] = {
        {"nothing sent", "", true},
        {"half a head", "POST /fra", true},
        {"inside a body", "POST /frame HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", true},
        {"kept alive between pictures", picture, false},
        {"kept alive with half of the next head", picture + "POST", true},
        {"draining an unidentified body", "", false},
    };
    for (const auto& c : cases) {
        Recorder r;
        ReceiverConnection conn(r, ReceiverLimits::standard());
        // This case is picked by the start of its name, so renaming it changes what is tested.
        if (c.name.starts_with("draining")) {
            r.device = std::nullopt;
            conn.receive(bytesOf("POST /frame HTTP/1.1\r\nContent-Length: 100\r\n\r\n"));
            ASSERT_EQ(conn.phase(), ReceiverConnection::Phase::draining);
        }
        conn.receive(bytesOf(c.sent));
        conn.idleFired();
        // Requiring exactly one also rejects a drop that is counted twice.
        const bool counted = std::count(r.counts.begin(), r.counts.end(), ReceiverCount::idleDrops) == 1;
        EXPECT_EQ(counted, c.counted) << c.name;
        EXPECT_EQ(conn.phase(), ReceiverConnection::Phase::closed) << c.name;
        EXPECT_EQ(r.closes, 1) << c.name;
    }
}

TEST(ReceiverConnectionTest, DrainingClosesOnceBothTheBodyAndTheReplyAreDone) {
    // Both orders are run because either the reply or the body can finish first, and the close
    // must wait for the later of the two.
    for (bool replyFirst : {true, false}) {
        Recorder r;
        r.device = std::nullopt;
        ReceiverConnection c(r, ReceiverLimits::standard());
        // Only 4 of the 10 body bytes are in, yet the 401 has already gone out: the refusal does
        // not wait for the body.
        c.receive(bytesOf("POST /frame HTTP/1.1\r\nContent-Length: 10\r\n\r\n1234"));
        EXPECT_EQ(r.statuses, std::vector<int>{401});
        if (replyFirst) c.sendCompleted(false);
        // This makes 9 of 10 bytes, so the connection keeps draining even if the reply is done.
        c.receive(bytesOf("56789"));
        EXPECT_EQ(c.phase(), ReceiverConnection::Phase::draining);
        // The "0" is the tenth byte and ends the body. The text after it must not start another
        // request or cause a second close.
        c.receive(bytesOf("0 and more"));
        EXPECT_EQ(r.closes, replyFirst ? 1 : 0);
        if (!replyFirst) c.sendCompleted(false);
        EXPECT_EQ(r.closes, 1);
        EXPECT_TRUE(r.bodies.empty());
    }
}

}  // namespace
}  // namespace mirola
