// The cable bridge on a ManualQueue, against phone ends joined to it in
// memory: the attach plan, the signed handshake, status, relaying with status
// mapping, and the waits before each phone is dialled again.
#include "CameraCore/Cable/USBBridge.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>

#include "CameraCore/Cable/USBProof.h"
#include "CameraCore/Phone/USBPhoneEnd.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "tests/Support/FakeUSBMux/MemoryPipe.h"

using namespace mirola;
using mirola::testing::MemoryEnd;

namespace {

// Stands in for the device multiplexer. It notes every dial and gets the result from `answer`,
// while Rig calls the stored handlers to play a cable going in or out. The result is posted to the
// queue, so the bridge never hears back from inside its own call to connect.
class FakeMux final : public USBMuxing {
public:
    explicit FakeMux(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
    void setOnAttached(AttachedHandler h) override { onAttached = std::move(h); }
    void setOnDetached(DetachedHandler h) override { onDetached = std::move(h); }
    void start() override { ++starts; }
    void stop() override {}
    void connect(int64_t id, uint16_t port, ConnectDone done) override {
        dials.push_back(id);
        ports.push_back(port);
        // Without an `answer` every dial fails as if no daemon were running.
        USBMuxConnection c = answer ? answer(id) : USBMuxConnection{nullptr, USBMuxError::noDaemon()};
        queue->async([done = std::move(done), c] { done(c); });
    }

    std::shared_ptr<Queue> queue;
    AttachedHandler onAttached;
    DetachedHandler onDetached;
    int starts = 0;
    std::vector<int64_t> dials;
    std::vector<uint16_t> ports;
    // Returns either a stream with no error or a null stream with one.
    std::function<USBMuxConnection(int64_t)> answer;
};

// Stands in for the local servers: it notes what the bridge passes on and answers from the two
// status fields, which a test may change between calls.
class FakeServices final : public USBLocalServices {
public:
    explicit FakeServices(std::shared_ptr<Queue> q) : queue(std::move(q)) {}
    void sessionStarted() override { ++started; }
    void sessionEnded() override { ++ended; }
    void postFrame(const USBFrame& frame, std::optional<std::string> device, FrameDone done) override {
        frames.push_back({frame, device});
        // Copied at the time of the call, so changing the field later does not alter an answer
        // that is already queued.
        auto status = frameStatus;
        queue->async([done = std::move(done), status] { done(status); });
    }
    void sendMic(std::vector<uint8_t> bytes) override { mics.push_back(std::move(bytes)); }
    void request(std::string method, std::string path, std::optional<std::string> device,
                 RequestDone done) override {
        requests.push_back({method, path, device});
        auto status = requestStatus;
        // The body is "{}" whatever the status, even when there is none.
        queue->async([done = std::move(done), status] { done(status, {'{', '}'}); });
    }

    std::shared_ptr<Queue> queue;
    int started = 0;
    int ended = 0;
    std::vector<std::pair<USBFrame, std::optional<std::string>>> frames;
    std::vector<std::vector<uint8_t>> mics;
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> requests;
    // An empty status plays a server that gave no answer.
    std::optional<int> frameStatus = 200;
    std::optional<int> requestStatus = 200;
};

// A phone that speaks whatever a test makes it say.
struct ScriptedPhone {
    // Null until the bridge first dials this phone, and replaced by a new channel on each later
    // dial.
    std::shared_ptr<USBChannel> channel;
    std::vector<USBMessage> got;
    bool closed = false;
};

// Joins a real bridge to phones in memory, with everything on one ManualQueue. Time therefore
// moves only when a test advances it, and runUntilIdle carries through whatever needs no waiting.
// Phones are registered by device id before they are attached, because attaching dials at once.
struct Rig {
    Rig() {
        bridge = USBBridge::create(mux, services, q, USBWire::phonePort, key,
                                   [] { return std::make_pair(std::string("Studio Mac"), std::string("MAC-1")); },
                                   USBBridgeTiming{}, q->clock());
        // Called for every dial, so a redial gets a fresh pair of ends. The id is looked up among
        // the full phone ends first and then among the scripted ones; an id found nowhere is
        // refused.
        mux->answer = [this](int64_t id) -> USBMuxConnection {
            auto [mac, phone] = MemoryEnd::pair(q);
            if (auto it = phones.find(id); it != phones.end()) {
                // The same phone end takes each new connection, which is how it can remember an
                // earlier answer from its owner.
                it->second->adopt(phone);
            } else if (auto s = scripted.find(id); s != scripted.end()) {
                auto ch = USBChannel::create(phone, q, USBTiming::standard(), q->clock());
                // A plain pointer into `scripted`: the handlers below write through it, so the
                // entry has to stay while its channel can still call them.
                auto* script = s->second.get();
                ch->setOnMessage([script](const USBMessage& m) { script->got.push_back(m); });
                ch->setOnClosed([script] { script->closed = true; });
                ch->start();
                script->channel = ch;
            } else if (!silent.count(id)) {
                return {nullptr, USBMuxError::refused(3)};
            } else {
                silentEnds.push_back(phone);  // nobody reads; bytes go nowhere
            }
            return {mac, std::nullopt};
        };
        // The bridge is started only after `answer` is in place, so no dial can go out without it.
        bridge->start();
        q->runUntilIdle();
    }

    // Approval means that this rig's own public key is on the phone's list. The key is generated
    // anew for each rig, so an approved phone greets without a question and an unapproved one has
    // to ask.
    std::shared_ptr<USBPhoneEnd> phone(int64_t id, bool approved, bool foreground = true,
                                       std::string phoneID = "PHONE-7") {
        std::vector<USBApprovedMac> list;
        if (approved) list.push_back({key.publicHex(), "MAC-1", "Studio Mac", std::nullopt});
        auto p = USBPhoneEnd::create(q, USBHello::make("Pad", phoneID, "", "iPad"), list, USBTiming::standard(),
                                     q->clock());
        p->setForeground(foreground);
        p->setOnQuestion([this](const std::optional<USBHello>& h) { questions.push_back(h); });
        phones[id] = p;
        return p;
    }

    // The reference stays valid when other phones are added, but not after the entry is replaced
    // or `scripted` is cleared.
    ScriptedPhone& script(int64_t id) {
        scripted[id] = std::make_unique<ScriptedPhone>();
        return *scripted[id];
    }

    // Runs the handler on the queue, as the bridge would meet it in use, and then drains the
    // queue. A handshake that needs no waiting is therefore finished when this returns.
    void attach(int64_t id, std::string type = "USB") {
        q->async([this, id, type] { mux->onAttached(USBMuxDevice{id, type, "S", {}}); });
        q->runUntilIdle();
    }
    void detach(int64_t id) {
        q->async([this, id] { mux->onDetached(id); });
        q->runUntilIdle();
    }

    // Declared first because the initialisers of `mux` and `services` use it. The bridge is
    // created in the constructor's body, when the key exists as well.
    std::shared_ptr<ManualQueue> q = ManualQueue::create();
    std::shared_ptr<FakeMux> mux = std::make_shared<FakeMux>(q);
    std::shared_ptr<FakeServices> services = std::make_shared<FakeServices>(q);
    USBMacKey key = USBMacKeys::generate();
    std::shared_ptr<USBBridge> bridge;
    std::map<int64_t, std::shared_ptr<USBPhoneEnd>> phones;
    std::map<int64_t, std::unique_ptr<ScriptedPhone>> scripted;
    std::set<int64_t> silent;
    std::vector<std::shared_ptr<MemoryEnd>> silentEnds;
    std::vector<std::optional<USBHello>> questions;
};

}  // namespace

TEST(USBBridge, GreetedPhoneIsRelayedUnderOneIdWithStatusesMapped) {
    Rig r;
    auto phone = r.phone(5, /*approved=*/true);
    std::optional<USBHello> macSeen;
    phone->setOnUp([&](const USBHello& h) { macSeen = h; });
    r.attach(5);
    EXPECT_EQ(r.mux->dials, std::vector<int64_t>{5});
    EXPECT_EQ(r.mux->ports, std::vector<uint16_t>{8795});
    EXPECT_EQ(r.bridge->status(), USBBridge::Status::greeted("Pad", "PHONE-7"));
    ASSERT_TRUE(macSeen);
    EXPECT_EQ(macSeen->key, r.key.publicHex());
    EXPECT_EQ(macSeen->name, "Studio Mac");
    EXPECT_EQ(r.services->started, 1);

    // Each server answer, mapped for the 16-bit wire.
    struct Case {
        // No answer from the server becomes 502. Numbers outside 16 bits are held at the nearest
        // end and not wrapped: -5 gives 0, and 70000 gives 65535 where wrapping would give 4464.
        std::optional<int> server;
        std::optional<int> phoneGets;
    } cases[] = {{200, 200}, {409, 409}, {std::nullopt, 502}, {-5, 0}, {70000, 65535}};
    for (const auto& c : cases) {
        r.services->frameStatus = c.server;
        // Starts at a value that no case expects, so an acknowledgement that never comes fails the
        // check.
        std::optional<int> acked = -1;
        phone->sendFrame("pu", "nominal", "", {0xFF, 0xD8}, [&](std::optional<int> s) { acked = s; });
        r.q->runUntilIdle();
        EXPECT_EQ(acked, c.phoneGets);
    }
    ASSERT_FALSE(r.services->frames.empty());
    EXPECT_EQ(r.services->frames.back().second, "PHONE-7");
    EXPECT_EQ(r.services->frames.back().first.mount, "pu");

    // Allowed requests go to the command server; others are refused at once.
    std::vector<std::optional<int>> replies(3, -1);
    size_t i = 0;
    for (auto [method, path] : {std::pair{"GET", "/ping?x=1"}, {"DELETE", "/ping"}, {"POST", "/pair"}}) {
        // `n` is taken when the callback is made, so each reply lands in its own place whatever
        // order the answers come in.
        phone->request(method, path, [&replies, n = i++](std::optional<int> s, std::optional<std::vector<uint8_t>>) {
            replies[n] = s;
        });
    }
    r.q->runUntilIdle();
    EXPECT_EQ(replies, (std::vector<std::optional<int>>{200, 403, 403}));
    // The two refused requests must not reach the services at all; the bridge answers them with
    // 403 itself.
    ASSERT_EQ(r.services->requests.size(), 1u);
    EXPECT_EQ(r.services->requests[0], std::make_tuple(std::string("GET"), std::string("/ping?x=1"),
                                                       std::optional<std::string>("PHONE-7")));

    // Sound goes sealed with the same id.
    phone->sendMic({1, 2, 3});
    r.q->runUntilIdle();
    ASSERT_EQ(r.services->mics.size(), 1u);
    // The sealed form is a four-character mark, one byte with the length of the id, the id and
    // then the sound. "PHONE-7" has 7 characters, hence the 7.
    const std::vector<uint8_t> sealed = {'M', 'R', 'D', '1', 7, 'P', 'H', 'O', 'N', 'E', '-', '7', 1, 2, 3};
    EXPECT_EQ(r.services->mics[0], sealed);

    // The phone stays up through many beats, then the cable is pulled.
    r.q->advance(30);
    EXPECT_TRUE(phone->isUp());
    r.detach(5);
    EXPECT_EQ(r.bridge->status(), USBBridge::Status::idle());
    EXPECT_EQ(r.services->ended, 1);
    // Sixty seconds covers both the 2 s and the 20 s wait, so a dial left pending for the detached
    // phone would show up here.
    r.q->advance(60);
    EXPECT_EQ(r.mux->dials.size(), 1u);  // gone phones are not dialled again
    EXPECT_FALSE(phone->isUp());
}

// An id is kept if it is 1 to 64 characters long and made of letters, digits, "-" and "_", as the
// cases show with 64 and 65 characters on either side of the limit. Any other id is replaced by
// one starting with "cable-".
TEST(USBBridge, APhoneIdThatCannotTravelIsReplacedByOneStableId) {
    struct Case {
        std::string hello;
        bool kept;
    } cases[] = {{"PHONE-7", true},
                 {"A_b-9", true},
                 {std::string(64, 'x'), true},
                 {std::string(65, 'x'), false},
                 {"phone 7", false},
                 {"ph\xC3\xB6ne", false},
                 {"", false}};
    for (const auto& c : cases) {
        const std::string id = USBBridge::relayID(c.hello);
        EXPECT_EQ(id == c.hello, c.kept) << c.hello;
        // The substitute has to depend on the phone's id alone, or a phone would look like a new
        // one on every call.
        EXPECT_EQ(id, USBBridge::relayID(c.hello));  // the same phone, the same id
        if (!c.kept) {
            EXPECT_EQ(id.rfind("cable-", 0), 0u) << c.hello;
        }
    }
    // Two ids that both need replacing must still give different substitutes, or two phones would
    // be taken for one.
    EXPECT_NE(USBBridge::relayID("phone 7"), USBBridge::relayID("phone 8"));

    // Status, pictures and sound agree on it.
    Rig r;
    auto phone = r.phone(1, true, true, "my phone");
    r.attach(1);
    const std::string id = USBBridge::relayID("my phone");
    EXPECT_EQ(r.bridge->status().phoneID, id);
    EXPECT_EQ(r.bridge->status().phoneName, "Pad");
    phone->sendFrame("pu", "", "", {1}, nullptr);
    phone->sendMic({9});
    r.q->runUntilIdle();
    ASSERT_EQ(r.services->frames.size(), 1u);
    EXPECT_EQ(r.services->frames[0].second, id);
    ASSERT_EQ(r.services->mics.size(), 1u);
    // Skips the four-character mark and the length byte at the front and the single byte of sound
    // at the end, which leaves the id.
    EXPECT_EQ(std::string(r.services->mics[0].begin() + 5, r.services->mics[0].end() - 1), id);
}

TEST(USBBridge, AnOwnerAskedWaitsWhileBeatingAndADeclineWaitsTwentySeconds) {
    Rig r;
    auto phone = r.phone(3, /*approved=*/false);
    r.attach(3);
    EXPECT_EQ(r.bridge->status(), USBBridge::Status::asking());
    ASSERT_EQ(r.questions.size(), 1u);
    r.q->advance(60);  // far past the 3 s greeting limit: the phone beats
    EXPECT_EQ(r.bridge->status(), USBBridge::Status::asking());

    // Declining ends the session, and from here the 20 s wait runs. The steps of 19.9 and 0.1 show
    // that the dial comes neither early nor late.
    phone->answer(r.key.publicHex(), false);
    r.q->runUntilIdle();
    EXPECT_EQ(r.bridge->status(), USBBridge::Status::idle());
    r.q->advance(19.9);
    EXPECT_EQ(r.mux->dials.size(), 1u);
    r.q->advance(0.1);
    EXPECT_EQ(r.mux->dials.size(), 2u);
    // Refused again (remembered), with a word: another 20 s.
    r.q->runUntilIdle();
    r.q->advance(19.9);
    EXPECT_EQ(r.mux->dials.size(), 2u);
    r.q->advance(0.1);
    EXPECT_EQ(r.mux->dials.size(), 3u);
    // The services are told of a session only once a phone has greeted, so neither of the refused
    // handshakes counts.
    EXPECT_EQ(r.services->started, 0);
}

// Before the greeting the bridge accepts only what fits the current step. Each case breaks that
// order or sends a malformed challenge, and has to end the session without any time passing.
// Saying nothing is the exception, and runs into the 3 s limit.
TEST(USBBridge, SilentAndMisbehavingPhonesEndTheirSessionAndAreDialledAgainTwoSecondsLater) {
    struct Case {
        const char* name;
        std::vector<USBMessage> says;  // after the Mac's hello
        double endsAt;                 // seconds after the dial
    } cases[] = {
        {"silent", {}, 3},
        {"picture before greeting", {USBMessage{USBMessage::Frame{}}}, 0},
        {"asks before the challenge", {USBMessage{USBMessage::AskingOwner{}}}, 0},
        {"greets before the challenge", {USBMessage{USBMessage::Hello{USBHello::make("P", "ID", "")}}}, 0},
        {"declines before the challenge", {USBMessage{USBMessage::Declined{}}}, 0},
        {"nonce of 31 bytes", {USBMessage{USBMessage::Challenge{USBBytes(31, 1)}}}, 0},
        {"two challenges",
         {USBMessage{USBMessage::Challenge{USBBytes(32, 1)}}, USBMessage{USBMessage::Challenge{USBBytes(32, 2)}}},
         0},
    };
    for (const auto& c : cases) {
        Rig r;
        auto& phone = r.script(9);
        r.attach(9);
        ASSERT_TRUE(phone.channel) << c.name;
        ASSERT_FALSE(phone.got.empty()) << c.name;
        // The Mac speaks first, so its hello is already there before the phone has said anything.
        EXPECT_TRUE(phone.got[0].is<USBMessage::Hello>()) << c.name;
        for (const auto& m : c.says) phone.channel->send(m);
        r.q->runUntilIdle();
        if (c.endsAt > 0) {
            // Stops just short of the limit to show that the session is still open, then takes the
            // last hundredth.
            r.q->advance(c.endsAt - 0.01);
            EXPECT_FALSE(phone.closed) << c.name;
            r.q->advance(0.01);
        }
        EXPECT_TRUE(phone.closed) << c.name;
        EXPECT_EQ(r.bridge->status(), USBBridge::Status::idle()) << c.name;
        // With its script gone, the next dial of id 9 is refused, though it is still counted.
        // `phone` refers to the destroyed entry from here on and must not be used.
        r.scripted.clear();
        // The 2 s run from the end of the session: the silent phone is closed at 3 s and so
        // dialled again at 5 s.
        r.q->advance(1.99);
        EXPECT_EQ(r.mux->dials.size(), 1u) << c.name;
        r.q->advance(0.01);
        EXPECT_EQ(r.mux->dials.size(), 2u) << c.name;
    }
}

TEST(USBBridge, AfterGreetingHandshakeMessagesAreIgnored) {
    Rig r;
    auto& phone = r.script(2);
    r.attach(2);
    phone.channel->send(USBMessage{USBMessage::Challenge{USBBytes(32, 7)}});
    r.q->runUntilIdle();
    // The hello came with the attach and the proof answers the challenge.
    ASSERT_EQ(phone.got.size(), 2u);
    auto macHello = phone.got[0].as<USBMessage::Hello>();
    auto proof = phone.got[1].as<USBMessage::Proof>();
    ASSERT_TRUE(macHello && proof);
    // The signature covers the phone's nonce together with the hello the Mac sent, so it is
    // checked against exactly those two.
    EXPECT_TRUE(USBProof::isValid(proof->signature, USBBytes(32, 7), macHello->hello));
    phone.channel->send(USBMessage{USBMessage::Hello{USBHello::make("Pad", "P-1", "")}});
    // Only the first hello greets. This one carries another name and id, and neither may show up
    // in the status.
    phone.channel->send(USBMessage{USBMessage::Hello{USBHello::make("Other", "P-2", "")}});
    phone.channel->send(USBMessage{USBMessage::Challenge{USBBytes(32, 8)}});
    phone.channel->send(USBMessage{USBMessage::Declined{}});
    // Ten seconds is past both the 3 s greeting limit and the channel's 4 s of silence, so the
    // link is still up because it was greeted and both ends beat.
    r.q->advance(10);
    EXPECT_FALSE(phone.closed);
    EXPECT_EQ(r.bridge->status(), USBBridge::Status::greeted("Pad", "P-1"));
}

// A phone attached during another's session waits in line. When a session ends without a detach,
// that phone starts its 2 s wait while the next one without a wait gets its turn.
TEST(USBBridge, ServesOnePhoneAtATimeInAttachOrder) {
    Rig r;
    auto first = r.phone(1, true);
    auto second = r.phone(2, true, true, "PHONE-2");
    r.attach(8, "Network");  // never dialled
    r.attach(1);
    r.attach(2);
    EXPECT_EQ(r.mux->dials, (std::vector<int64_t>{1}));
    EXPECT_EQ(r.bridge->status().phoneID, "PHONE-7");
    r.q->advance(30);  // the second waits as long as the session lasts
    EXPECT_EQ(r.mux->dials, (std::vector<int64_t>{1}));

    // The first phone drops the link without being detached: the second,
    // which has no wait, is dialled at once; the first waits 2 s.
    first->close();
    // No time is advanced here, so the second dial cannot have come from a timer.
    r.q->runUntilIdle();
    EXPECT_EQ(r.mux->dials, (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(r.bridge->status().phoneID, "PHONE-2");
    r.detach(2);
    // The first phone is now the only one left, but its 2 s have not passed, so a free line alone
    // does not bring its dial forward.
    EXPECT_EQ(r.mux->dials, (std::vector<int64_t>{1, 2}));
    r.q->advance(2);
    EXPECT_EQ(r.mux->dials, (std::vector<int64_t>{1, 2, 1}));
    EXPECT_EQ(r.bridge->status().phoneID, "PHONE-7");

    // A tunnel that cannot be opened is tried again after 2 s.
    r.detach(1);
    // No phone is registered under id 4, so the rig refuses the tunnel.
    r.attach(4);
    EXPECT_EQ(r.mux->dials.back(), 4);
    r.q->advance(1.99);
    // The four dials so far are 1, 2, 1 and 4; the fifth is the second try at 4.
    EXPECT_EQ(r.mux->dials.size(), 4u);
    r.q->advance(0.01);
    EXPECT_EQ(r.mux->dials.size(), 5u);
}
