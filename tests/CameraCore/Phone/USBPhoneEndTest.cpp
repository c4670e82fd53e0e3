// The phone's end of the cable on a ManualQueue, against scripted Macs joined
// to it in memory: the handshake stages and their deadline, the owner's
// question, refusals, the live Mac and its numbered pictures and requests.
#include "CameraCore/Phone/USBPhoneEnd.h"

#include <gtest/gtest.h>

#include "CameraCore/Cable/USBProof.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "tests/Support/FakeUSBMux/MemoryPipe.h"

using namespace mirola;
using mirola::testing::MemoryEnd;

namespace {

// A Mac end that says hello and proves itself (with its own key, or a
// forger's) and notes everything the phone says.
struct ScriptedMac {
    // Dropping this ends the Mac's side, so the rig keeps each Mac until the test is over.
    std::shared_ptr<USBChannel> channel;
    USBHello hello;
    // Signs the phone's challenge. It differs from the key named in the hello when the Mac plays a
    // forger.
    USBMacKey signer;
    // In order of arrival; the tests look back from the end to check the order of sending.
    std::vector<USBMessage> got;
    bool closed = false;

    template <class T>
    size_t count() const {
        return static_cast<size_t>(std::count_if(got.begin(), got.end(), [](const auto& m) { return m.template is<T>(); }));
    }
    // The newest message of a kind, or null. The pointer leads into got, so it must not be kept
    // across a run of the queue that may append another message.
    template <class T>
    const T* last() const {
        for (auto it = got.rbegin(); it != got.rend(); ++it) {
            if (auto v = it->as<T>()) return v;
        }
        return nullptr;
    }
};

// One phone and its Macs on a single hand-driven queue and clock, with each callback of the phone
// noted in a list. The callbacks hold this, so a Rig must stay where it was built and not be
// copied or moved.
struct Rig {
    explicit Rig(std::vector<USBApprovedMac> approved = {}, bool foreground = true) {
        phone = USBPhoneEnd::create(q, USBHello::make("Pad", "PHONE-7", ""), std::move(approved),
                                    USBTiming::standard(), q->clock());
        phone->setForeground(foreground);
        // An up carries the Mac's hello. A question without a value means that the earlier
        // question has been withdrawn or settled.
        phone->setOnUp([this](const USBHello& h) { ups.push_back(h); });
        phone->setOnDown([this] { ++downs; });
        phone->setOnQuestion([this](const std::optional<USBHello>& h) { questions.push_back(h); });
        phone->setOnApprovedChanged([this](const std::vector<USBApprovedMac>& l) { reports.push_back(l); });
    }

    // Runs one Mac through the handshake as far as it gets: hello, challenge, proof, then live,
    // asking or closed. With prove off the challenge stays unanswered and the connection half
    // open. Time does not move here, so a test can connect several Macs at the same instant and
    // then advance to a deadline.
    ScriptedMac& connect(const USBMacKey& key, std::string name = "Studio Mac", std::string id = "MAC-1",
                         bool forge = false, bool prove = true) {
        auto [macEnd, phoneEnd] = MemoryEnd::pair(q);
        // Held by pointer so that the returned reference, and the one captured by the handlers,
        // stay good when a later connect grows the vector.
        macs.push_back(std::make_unique<ScriptedMac>());
        ScriptedMac* mac = macs.back().get();
        mac->hello = USBMacKeys::hello(key, name, id);
        // A forger claims the given key in its hello but signs with another one, so the proof
        // cannot match.
        mac->signer = forge ? USBMacKeys::generate() : key;
        mac->channel = USBChannel::create(macEnd, q, USBTiming::standard(), q->clock());
        mac->channel->setOnMessage([this, mac, prove](const USBMessage& m) {
            mac->got.push_back(m);
            if (auto c = m.as<USBMessage::Challenge>(); c && prove) {
                // The signature covers both the phone's nonce and the hello, so the two ends must
                // use the same hello for it to verify.
                auto sig = USBMacKeys::proof(mac->signer, c->nonce, mac->hello);
                mac->channel->send(USBMessage{USBMessage::Proof{USBBytes(sig->begin(), sig->end())}});
            }
        });
        mac->channel->setOnClosed([mac] { mac->closed = true; });
        mac->channel->start();
        phone->adopt(phoneEnd);
        mac->channel->send(USBMessage{USBMessage::Hello{mac->hello}});
        // Lets both ends exchange everything they have to say before the test looks at the result.
        q->runUntilIdle();
        return *mac;
    }

    // Matches the default name and id of connect, so that connecting an approved Mac changes
    // nothing in the list and produces no report.
    static USBApprovedMac approvedEntry(const USBMacKey& key, std::string name = "Studio Mac") {
        return {key.publicHex(), "MAC-1", std::move(name), std::nullopt};
    }

    // Declared first because the phone is created from it in the constructor, and it is destroyed
    // last.
    std::shared_ptr<ManualQueue> q = ManualQueue::create();
    std::shared_ptr<USBPhoneEnd> phone;
    std::vector<std::unique_ptr<ScriptedMac>> macs;
    std::vector<USBHello> ups;
    int downs = 0;
    std::vector<std::optional<USBHello>> questions;
    std::vector<std::vector<USBApprovedMac>> reports;
};

}  // namespace

TEST(USBPhoneEnd, ALiveMacCarriesNumberedPicturesAndRequestsEachAnsweredOnce) {
    const USBMacKey key = USBMacKeys::generate();
    Rig r({Rig::approvedEntry(key)});
    // The key is already on the list, so the handshake ends with a live Mac and no question.
    auto& mac = r.connect(key);
    ASSERT_TRUE(r.phone->isUp());
    ASSERT_EQ(r.ups.size(), 1u);
    EXPECT_EQ(r.ups[0], mac.hello);
    ASSERT_TRUE(mac.last<USBMessage::Hello>());
    EXPECT_EQ(mac.last<USBMessage::Hello>()->hello.id, "PHONE-7");
    EXPECT_TRUE(r.reports.empty());  // same name and kind: nothing to store

    std::vector<std::optional<int>> acks;
    std::vector<std::pair<std::optional<int>, std::optional<std::vector<uint8_t>>>> replies;
    auto ack = [&](std::optional<int> s) { acks.push_back(s); };
    auto reply = [&](std::optional<int> s, std::optional<std::vector<uint8_t>> b) { replies.push_back({s, b}); };
    r.phone->sendFrame("pu", "nominal", "fair", {0xFF, 0xD8}, ack);  // 1
    r.phone->request("GET", "/ping", reply);                        // 2: one counter for both
    r.phone->sendFrame("pu", "", "", {1}, ack);                      // 3: never acknowledged
    r.phone->sendMic({4, 5});
    r.q->runUntilIdle();
    ASSERT_EQ(mac.count<USBMessage::Frame>(), 2u);
    // The last four messages are picture 1, request 2, picture 3 and the sound, so the fourth from
    // the end is the first picture.
    EXPECT_EQ(mac.got[mac.got.size() - 4].as<USBMessage::Frame>()->frame,
              (USBFrame{1, "pu", "nominal", "fair", {0xFF, 0xD8}}));
    EXPECT_EQ(*mac.last<USBMessage::Request>(), (USBMessage::Request{2, "GET", "/ping"}));
    EXPECT_EQ(mac.last<USBMessage::Mic>()->bytes, (USBBytes{4, 5}));

    // Pictures and requests share one counter, so the number alone ties an answer to its
    // completion: 1 is the first picture and 2 the request.
    mac.channel->send(USBMessage{USBMessage::FrameAck{1, 200}});
    mac.channel->send(USBMessage{USBMessage::FrameAck{1, 500}});  // a second time: ignored
    mac.channel->send(USBMessage{USBMessage::FrameAck{77, 200}});  // unknown: ignored
    mac.channel->send(USBMessage{USBMessage::Reply{2, 200, {'{', '}'}}});
    r.q->runUntilIdle();
    // The first answer used up the completion, so the later 500 for the same number has nothing
    // left to call.
    EXPECT_EQ(acks, (std::vector<std::optional<int>>{200}));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, 200);
    EXPECT_EQ(replies[0].second, (std::vector<uint8_t>{'{', '}'}));

    // Picture 3 may wait 3 seconds. At 2.9 nothing has happened; the last 0.1 completes it without
    // a status.
    r.q->advance(2.9);
    EXPECT_EQ(acks.size(), 1u);
    r.q->advance(0.1);  // picture 3's acknowledgement is overdue
    EXPECT_EQ(acks, (std::vector<std::optional<int>>{200, std::nullopt}));

    // The Mac going away completes what waits, and the phone is down.
    r.phone->request("GET", "/ping", reply);
    // Lets the request go out, so that it is waiting for its reply when the Mac closes.
    r.q->runUntilIdle();
    mac.channel->close();
    r.q->runUntilIdle();
    EXPECT_EQ(r.downs, 1);
    EXPECT_FALSE(r.phone->isUp());
    // The reply to the first request and the empty one for the request cut off by the close.
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_FALSE(replies[1].first);
    EXPECT_FALSE(replies[1].second);

    // With no Mac, completions run at once with nothing.
    r.phone->sendFrame("pu", "", "", {1}, ack);
    r.q->runUntilIdle();
    EXPECT_EQ(acks.back(), std::nullopt);
    // The 200, the overdue picture and this picture sent with no Mac: each send was completed
    // exactly once.
    EXPECT_EQ(acks.size(), 3u);
}

TEST(USBPhoneEnd, TheOwnerIsAskedOnlyInFrontAndRefusalsAreSilentOtherwise) {
    const USBMacKey known = USBMacKeys::generate();
    const USBMacKey stranger = USBMacKeys::generate();
    // No row expects a Declined message: being behind is no refusal by the owner, so the unknown
    // Mac is just closed.
    struct Case {
        const char* name;
        bool foreground;
        bool approved;
        bool up;
        bool asked;
        bool declinedSent;
    } cases[] = {
        {"approved, in front", true, true, true, false, false},
        {"approved, behind", false, true, true, false, false},
        {"unknown, in front", true, false, false, true, false},
        {"unknown, behind", false, false, false, false, false},
    };
    for (const auto& c : cases) {
        // A new rig for each row, so that no question or live Mac carries over from the row
        // before.
        Rig r({Rig::approvedEntry(known)}, c.foreground);
        auto& mac = r.connect(c.approved ? known : stranger);
        EXPECT_EQ(r.phone->isUp(), c.up) << c.name;
        EXPECT_EQ(mac.count<USBMessage::AskingOwner>() == 1, c.asked) << c.name;
        EXPECT_EQ(r.questions.size() == 1, c.asked) << c.name;
        EXPECT_EQ(mac.count<USBMessage::Declined>() == 1, c.declinedSent) << c.name;
        // A connection stays open only if it is live or its question is pending; in this table
        // that leaves the last row alone to be closed.
        EXPECT_EQ(mac.closed, !c.up && !c.asked) << c.name;
    }
}

TEST(USBPhoneEnd, ConnectionsMustBeLiveOrAskingWithinThreeSeconds) {
    const USBMacKey key = USBMacKeys::generate();
    Rig r;
    auto& unproven = r.connect(key, "A", "MAC-A", false, /*prove=*/false);
    // This Mac proves itself and becomes the question, which takes it off the three-second
    // deadline that the other one runs into.
    auto& asking = r.connect(USBMacKeys::generate(), "B", "MAC-B");
    r.q->advance(2.99);
    EXPECT_FALSE(unproven.closed);
    r.q->advance(0.01);
    EXPECT_TRUE(unproven.closed);
    r.q->advance(30);  // the question waits while the Mac beats
    EXPECT_FALSE(asking.closed);
    // A Mac whose question is still open counts as waiting.
    EXPECT_EQ(r.phone->waitingCount(), 1u);

    // Leaving the front withdraws the question.
    r.phone->setForeground(false);
    r.q->runUntilIdle();
    EXPECT_TRUE(asking.closed);
    EXPECT_EQ(r.questions.back(), std::nullopt);
}

TEST(USBPhoneEnd, OutOfOrderOrUnprovenMacsAreDroppedWithoutAWord) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> run;
    } cases[] = {
        {"forged proof", [](Rig& r) { r.connect(USBMacKeys::generate(), "M", "I", /*forge=*/true); }},
        {"key in upper case",
         [](Rig& r) {
             // Built by hand because connect would send a well-formed hello first.
             auto [m, p] = MemoryEnd::pair(r.q);
             r.phone->adopt(p);
             auto key = USBMacKeys::generate().publicHex();
             // The cast to unsigned char is needed because toupper is undefined for negative
             // values other than EOF.
             for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             auto ch = USBChannel::create(m, r.q, USBTiming::standard(), r.q->clock());
             ch->start();
             ch->send(USBMessage{USBMessage::Hello{USBHello::make("M", "I", key)}});
             r.q->runUntilIdle();
             // Zero waiting covers both a half-open connection and a pending question, so the
             // phone has let go of this one entirely.
             EXPECT_EQ(r.phone->waitingCount(), 0u);
             ch->close();
         }},
        {"picture before hello",
         [](Rig& r) {
             auto [m, p] = MemoryEnd::pair(r.q);
             r.phone->adopt(p);
             auto ch = USBChannel::create(m, r.q, USBTiming::standard(), r.q->clock());
             ch->start();
             ch->send(USBMessage{USBMessage::Frame{}});
             r.q->runUntilIdle();
             EXPECT_EQ(r.phone->waitingCount(), 0u);
             ch->close();
         }},
    };
    for (const auto& c : cases) {
        Rig r;
        c.run(r);
        EXPECT_FALSE(r.phone->isUp()) << c.name;
        EXPECT_TRUE(r.questions.empty()) << c.name;
        // Only the forged proof goes through connect and fills macs. The other two rows check
        // their own connection inside run, and this loop has nothing to visit for them.
        for (auto& mac : r.macs) {
            EXPECT_TRUE(mac->closed) << c.name;
            EXPECT_EQ(mac->count<USBMessage::Declined>(), 0u) << c.name;
            EXPECT_EQ(mac->count<USBMessage::AskingOwner>(), 0u) << c.name;
        }
    }
}

TEST(USBPhoneEnd, TheOwnersAnswerDecidesAndARefusalIsRemembered) {
    const USBMacKey key = USBMacKeys::generate();
    Rig r;
    auto& first = r.connect(key);
    // The new connection takes over the question from the old one, which is closed.
    auto& again = r.connect(key);  // the same Mac tries anew: it becomes the question
    EXPECT_TRUE(first.closed);
    EXPECT_FALSE(again.closed);
    ASSERT_EQ(r.questions.size(), 2u);  // asked twice, never withdrawn between
    EXPECT_TRUE(r.questions[0] && r.questions[1]);

    auto& other = r.connect(USBMacKeys::generate(), "Other", "MAC-2");  // busy asking: refused silently
    EXPECT_TRUE(other.closed);
    EXPECT_EQ(other.count<USBMessage::Declined>(), 0u);

    // An answer names the key it is for, so one given for another Mac cannot settle the question
    // now open.
    r.phone->answer(USBMacKeys::generate().publicHex(), true);  // not the questioned key
    EXPECT_FALSE(again.closed);
    r.phone->answer(key.publicHex(), false);
    r.q->runUntilIdle();
    EXPECT_TRUE(again.closed);
    EXPECT_EQ(again.count<USBMessage::Declined>(), 1u);
    EXPECT_EQ(r.questions.back(), std::nullopt);

    // 29 s later: the same Mac and a stranger are both refused with a word.
    r.q->advance(29);
    // Still inside both limits: the 30 seconds of quiet time stop the stranger, and the longer
    // memory of the refusal stops the first Mac.
    EXPECT_EQ(r.connect(key).count<USBMessage::Declined>(), 1u);
    EXPECT_EQ(r.connect(USBMacKeys::generate()).count<USBMessage::Declined>(), 1u);
    // After 30 s a stranger may be asked about; the refused Mac still is not.
    r.q->advance(1.5);
    // 30.5 seconds have passed since the answer, so quiet time is over, while the refusal of this
    // key lasts 600 seconds.
    EXPECT_EQ(r.connect(key).count<USBMessage::Declined>(), 1u);
    auto& stranger = r.connect(USBMacKeys::generate(), "New", "MAC-3");
    EXPECT_EQ(stranger.count<USBMessage::AskingOwner>(), 1u);
    r.phone->answer(stranger.hello.key, true);
    r.q->runUntilIdle();
    EXPECT_TRUE(r.phone->isUp());
    ASSERT_FALSE(r.reports.empty());
    // The approval stores the key, id and name from the stranger's hello; the refused Mac is not
    // in the list.
    EXPECT_EQ(r.reports.back(), (std::vector<USBApprovedMac>{{stranger.hello.key, "MAC-3", "New", std::nullopt}}));
}

TEST(USBPhoneEnd, ASecondApprovedMacReplacesTheLiveOneAndNewNamesAreStored) {
    const USBMacKey a = USBMacKeys::generate();
    const USBMacKey b = USBMacKeys::generate();
    Rig r({Rig::approvedEntry(a), {b.publicHex(), "MAC-B", "Old name", std::nullopt}});
    auto& first = r.connect(a);
    std::vector<std::optional<int>> acks;
    // Left unanswered on purpose, so that it is still waiting when the second Mac takes over.
    r.phone->sendFrame("pu", "", "", {1}, [&](std::optional<int> s) { acks.push_back(s); });
    r.q->runUntilIdle();

    auto& second = r.connect(b, "New name", "MAC-B");
    EXPECT_TRUE(first.closed);
    EXPECT_FALSE(second.closed);
    // The waiting picture is completed with nothing, not carried over to the new Mac.
    EXPECT_EQ(acks, (std::vector<std::optional<int>>{std::nullopt}));
    EXPECT_EQ(r.ups.size(), 2u);
    // A replacement is reported as a second up without a down, as the phone never stops being
    // connected.
    EXPECT_EQ(r.downs, 0);
    EXPECT_TRUE(r.phone->isUp());
    // One report, caused by the changed name of the second Mac. Its entry keeps its place at index
    // 1.
    ASSERT_EQ(r.reports.size(), 1u);
    EXPECT_EQ(r.reports[0][1].name, "New name");

    // Forgetting the live Mac drops it.
    r.phone->forget(b.publicHex());
    r.q->runUntilIdle();
    EXPECT_TRUE(second.closed);
    EXPECT_EQ(r.downs, 1);
}

TEST(USBPhoneEnd, AtMostFourHalfOpenConnectionsAreKept) {
    Rig r;
    std::vector<ScriptedMac*> macs;
    // The clock stands still throughout, so the first Mac is closed for being the oldest of five
    // and not by the deadline.
    for (int i = 0; i < 5; ++i) {
        macs.push_back(&r.connect(USBMacKeys::generate(), "M", "I", false, /*prove=*/false));
    }
    EXPECT_EQ(r.phone->waitingCount(), 4u);
    EXPECT_TRUE(macs[0]->closed);
    for (int i = 1; i < 5; ++i) EXPECT_FALSE(macs[static_cast<size_t>(i)]->closed);
}
