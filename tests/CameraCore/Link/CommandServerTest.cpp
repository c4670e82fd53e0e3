/*
 * Drives a CommandServer over real loopback TCP connections and checks the replies, often byte for
 * byte, along with what the server passed on to its services. A typical test calls startServer,
 * gets a token from pair, then sends one request per connection with that token as a header field.
 * The fixture shares its fakes with the server, so a test sets their fields before a request and
 * reads their recorded calls afterwards. Effects that arrive on another thread are awaited by
 * polling. The server is given plain pointers to the desk and the bridge ports, so it has to be
 * gone before they are, which TearDown sees to.
 */
#include "CameraCore/Link/CommandServer.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "CameraCore/Link/AddressProof.h"
#include "CameraCore/Link/BridgePorts.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Link/RemoteControl.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Log/Log.h"
#include "Platform/Net/TcpListener.h"
#include "Platform/Paths/Paths.h"
#include "tests/CameraCore/Link/CommandTestSupport.h"
#include "tests/Support/QueueTeardown.h"

namespace mirola {
namespace {
namespace fs = std::filesystem;
using namespace commandtest;

// The desk's code source is replaced by this constant, so a test knows the right code in advance.
// The refusal tests send 111111, which differs from it.
constexpr std::string_view kCode = "246810";

// Waits for something another thread does; the limit only stops a hang.
template <class Predicate>
bool eventually(Predicate done) {
    // 2000 rounds of 5 ms give a condition at least ten seconds to come true.
    for (int i = 0; i < 2000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Looks once more after the last sleep, so a condition that came true during it still counts.
    return done();
}

// A command server on 127.0.0.1 over a real pairing desk (defaults and
// keychain files in a temporary home) and fakes of the other services.
class CommandServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mirola-command-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        // Set before the paths calls below, so that the defaults and keychain files land in this
        // test's own directory.
        setenv("MIROLA_HOME", home_.c_str(), 1);
        defaults_ = std::make_unique<Defaults>(paths::configDir() / "defaults.json");
        keychain_ = std::make_unique<Keychain>(paths::dataDir() / "keychain");
        // The desk reads its time through now_, which lets a test jump past a waiting period
        // without sleeping. It is built from defaults_ and keychain_, both declared earlier and so
        // destroyed later.
        desk_ = std::make_unique<PairingDesk>(*defaults_, *keychain_, [this] { return now_.load(); },
                                              [] { return std::string(kCode); });
    }
    void TearDown() override {
        // The server and its queue go here, on the test thread, never inside
        // the moment a closing connection holds the server on its queue.
        if (server_) {
            server_->shutdown();
            EXPECT_TRUE(test::dropWithItsQueue(server_));
        }
        // Comes after the server has been dropped, so no request is being served while the home
        // directory is deleted.
        unsetenv("MIROLA_HOME");
        fs::remove_all(home_);
    }

    // Changes only the pause between a reply and the close. A test that needs another limit starts
    // from this value and sets one more field.
    static CommandServer::Timing quick() {
        CommandServer::Timing t;
        t.closeAfterReply = 0.05;
        return t;
    }

    void startServer(CommandServer::Timing timing = quick()) {
        CommandServer::Setup setup;
        setup.desk = desk_.get();
        // The desk's gate is extended with the bridge's port list, so a connection can be
        // recognised by its local port as well as by a token.
        SenderGate gate = desk_->gate();
        gate.bridge = &bridge_;
        setup.gate = gate;
        setup.services.hub = hub_;
        setup.services.audioDevices = devices_;
        setup.services.camera = camera_;
        setup.services.book = book_;
        setup.services.remote = remote_;
        setup.services.macName = [] { return std::string("Studio Mac"); };
        // A fixed clock makes the host time header predictable: FakeBook turns 12.5 into 12500000.
        setup.services.cameraClock = [] { return 12.5; };
        // Reads the value under the same lock the tests take to change it, since a request may be
        // in progress on another thread.
        setup.services.cablePhoneID = [this]() -> std::optional<std::string> {
            std::lock_guard g(cableLock_);
            return cablePhone_;
        };
        setup.advert = advert_;
        setup.loopbackOnly = true;
        setup.timing = timing;
        server_ = CommandServer::create(std::move(setup));
        // Port 0 lets the system pick a free port, so test runs do not collide. The bind happens
        // after start returns, hence the wait before the port is read.
        server_->start(0);
        ASSERT_TRUE(eventually([&] { return server_->boundPort().has_value(); }));
        port_ = *server_->boundPort();
    }

    // Returns as soon as the reply is whole, without waiting for the server to close; the client's
    // destructor then closes this side.
    Reply ask(const std::string& text) {
        Client client;
        EXPECT_TRUE(client.connect(port_));
        client.send(text);
        return client.read();
    }
    // A request relayed by the cable bridge: its local port is registered.
    Reply askAsBridge(const std::string& text) {
        Client client;
        // Registered before connecting, so the port is already known when the server sees the
        // connection. Being declared after client, the lease is destroyed first, while the socket
        // still holds the port.
        BridgePortLease lease(bridge_, Transport::tcp, client.localPort());
        EXPECT_TRUE(client.connect(port_));
        client.send(text);
        return client.read();
    }

    // Pairs a phone over the wire; gives its token.
    std::string pair(const std::string& phoneID) {
        // Without a code on show the desk answers 409, so each pairing shows one first.
        desk_->showCode();
        Reply r = ask(request("POST", "/pair",
                              {"X-Mirola-Code: " + std::string(kCode), "X-Mirola-Phone-Id: " + phoneID,
                               "X-Mirola-Phone-Name: Phone " + phoneID}));
        EXPECT_EQ(r.status, 200) << r.body;
        // Gives an empty string when the reply has no token, so a failed pairing shows up in the
        // caller's checks too.
        return r.json().value("token", std::string());
    }
    std::string tokenField(const std::string& token) { return "X-Mirola-Token: " + token; }

    std::string home_;
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<Keychain> keychain_;
    // The desk's clock. It stands at 1000 until a test stores another value, and is atomic because
    // the server's thread can read it meanwhile.
    std::atomic<double> now_{1000.0};
    std::unique_ptr<PairingDesk> desk_;
    BridgePorts bridge_;
    // Guards cablePhone_, which the test thread writes and the server's callback reads.
    std::mutex cableLock_;
    std::optional<std::string> cablePhone_;
    std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>();
    std::shared_ptr<FakeDevices> devices_ = std::make_shared<FakeDevices>();
    std::shared_ptr<FakeCamera> camera_ = std::make_shared<FakeCamera>();
    std::shared_ptr<FakeBook> book_ = std::make_shared<FakeBook>();
    std::shared_ptr<FakeRemoteDesk> remote_ = std::make_shared<FakeRemoteDesk>();
    std::shared_ptr<FakeAdvert> advert_ = std::make_shared<FakeAdvert>();
    std::shared_ptr<CommandServer> server_;
    // Filled in by startServer; it stays 0 in a test that builds its own server.
    uint16_t port_ = 0;
};

// Follows one token through its whole life: issued by pairing, accepted for a request, given up by
// /unpair, then refused with 401.
TEST_F(CommandServerTest, PairAskWithTokenUnpairCycle) {
    startServer();
    const std::string token = pair("phone-A");
    // The token travels as hex text, so 64 characters stand for 32 bytes.
    ASSERT_EQ(token.size(), 64u);

    Reply ping = ask(request("GET", "/ping", {tokenField(token)}));
    EXPECT_EQ(ping.status, 200);
    EXPECT_EQ(ping.reason, "OK");
    EXPECT_EQ(ping.body, R"({"ok":true,"app":"mirola"})");
    EXPECT_EQ(ping.json()["app"], "mirola");
    EXPECT_EQ(ping.header("Content-Type"), "application/json");
    // Compares the last header, so the position of Connection is checked as well as its value.
    EXPECT_EQ(ping.headers.back(), (std::pair<std::string, std::string>{"Connection", "close"}));
    EXPECT_EQ(desk_->talkingPhoneIDs(), std::vector<std::string>{"phone-A"});

    Reply gone = ask(request("POST", "/unpair", {tokenField(token)}));
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(gone.body, R"({"ok":true})");
    EXPECT_EQ(desk_->pairedCount(), 0u);

    Reply after = ask(request("GET", "/ping", {tokenField(token)}));
    EXPECT_EQ(after.status, 401);
    EXPECT_EQ(after.reason, "Unauthorized");
    EXPECT_EQ(after.json()["error"], "not paired");
}

// The order matters here: each refusal moves the desk on to the state the next request is tested
// against.
TEST_F(CommandServerTest, PairingRefusalsAndLockout) {
    startServer();
    // No code showing yet.
    Reply early = ask(request("POST", "/pair", {"X-Mirola-Code: 111111"}));
    EXPECT_EQ(early.status, 409);
    EXPECT_EQ(early.reason, "Conflict");
    EXPECT_EQ(early.json()["ok"], false);

    desk_->showCode();
    // The first four wrong codes give 403 and count down 4, 3, 2, 1; the fifth, after the loop,
    // gives 429 and starts the lockout.
    for (int left = 4; left >= 1; --left) {
        Reply wrong = ask(request("POST", "/pair", {"X-Mirola-Code: 111111"}));
        EXPECT_EQ(wrong.status, 403);
        EXPECT_EQ(wrong.reason, "Forbidden");
        EXPECT_EQ(wrong.json()["triesLeft"], left);
    }
    EXPECT_EQ(ask(request("POST", "/pair", {"X-Mirola-Code: 111111"})).status, 429);
    // Locked out: even the right code waits.
    Reply locked = ask(request("POST", "/pair", {"X-Mirola-Code: " + std::string(kCode)}));
    EXPECT_EQ(locked.status, 429);
    EXPECT_EQ(locked.reason, "Too Many Requests");
    EXPECT_GT(locked.json()["retryAfter"].get<int>(), 0);
    // Moves the desk's clock past the lockout without real waiting. The code is shown again before
    // the right one is tried and accepted.
    now_ = now_.load() + 31;
    desk_->showCode();
    EXPECT_EQ(ask(request("POST", "/pair", {"X-Mirola-Code: " + std::string(kCode)})).status, 200);

    // GET /pair is not pairing: unidentified it is refused, identified not found.
    EXPECT_EQ(ask(request("GET", "/pair")).status, 401);
}

TEST_F(CommandServerTest, ProveAnswersOnlyForAPairedPhone) {
    startServer();
    const std::string token = pair("phone-A");
    const std::string nonce = AddressProof::makeNonce();
    // The request carries only the phone's id and the nonce. The token stays on this side, where
    // it is used to check the reply.
    Reply proof = ask(request("GET", "/prove", {"X-Mirola-Phone-Id: phone-A", "X-Mirola-Nonce: " + nonce}));
    ASSERT_EQ(proof.status, 200) << proof.body;
    auto read = ProofReply::read(proof.status, proof.body);
    ASSERT_TRUE(read);
    // The proof is checked against the token, the nonce and the address the phone dialled, and
    // yields the Mac's name when it holds.
    EXPECT_EQ(AddressProof::provenName(*read, *PairingToken::fromHex(token), nonce, MacAddress{"127.0.0.1"}),
              "Studio Mac");

    Reply stranger = ask(request("GET", "/prove", {"X-Mirola-Phone-Id: phone-B", "X-Mirola-Nonce: " + nonce}));
    EXPECT_EQ(stranger.status, 401);
    EXPECT_EQ(stranger.body, R"({"ok":false,"error":"not paired"})");
}

// Runs a table of requests against one server. The rows share its state, so their order fixes the
// recorded lists checked at the end.
TEST_F(CommandServerTest, RoutesOfAnIdentifiedPhone) {
    startServer();
    const std::string token = pair("phone-A");
    struct Case {
        std::string method, path;
        int status;
        std::string body;
    };
    // Paths match exactly: a trailing slash or a capital letter gives "not found", still with
    // status 200. A bare "?lr" is taken as the mount itself, while a bare "?ms" counts as no delay
    // and gives 120. For "ms=12=" the second equals sign is dropped and 12 is used. Replies show
    // the delay held within 0 to 500, so -5 reads 0.0 and 900 reads 500.0.
    const std::vector<Case> cases = {
        {"GET", "/ping", 200, R"({"ok":true,"app":"mirola"})"},
        {"GET", "/ping/", 200, R"({"ok":false,"error":"not found"})"},
        {"GET", "/Ping", 200, R"({"ok":false,"error":"not found"})"},
        {"GET", "/pair", 200, R"({"ok":false,"error":"not found"})"},
        {"GET", "/mic/on", 200, R"({"ok":true,"session":true})"},
        {"POST", "/mic/off", 200, R"({"ok":true,"session":false})"},
        {"GET", "/remote/do?act=all", 405, R"({"ok":false,"error":"POST only"})"},
        {"GET", "/mount/set?mount=lr", 200, R"({"ok":true,"set":"lr"})"},
        {"GET", "/mount/set?lr", 200, R"({"ok":true,"set":"lr"})"},
        {"GET", "/mount/set?mount=LR", 200, R"({"ok":false,"set":"LR","error":"bad mount"})"},
        {"GET", "/mount/set", 200, R"({"ok":false,"set":"","error":"bad mount"})"},
        {"GET", R"(/mount/set?mount=a"b\c)", 200, R"({"ok":false,"set":"a\"b\\c","error":"bad mount"})"},
        {"GET", "/audio/delay", 200, R"({"ok":true,"delay":120.0})"},
        {"GET", "/audio/delay?ms=", 200, R"({"ok":true,"delay":120.0})"},
        {"GET", "/audio/delay?ms=33.5", 200, R"({"ok":true,"delay":33.5})"},
        {"GET", "/audio/delay?ms=-5", 200, R"({"ok":true,"delay":0.0})"},
        {"GET", "/audio/delay?ms=900", 200, R"({"ok":true,"delay":500.0})"},
        {"GET", "/audio/delay?ms=1e2", 200, R"({"ok":true,"delay":100.0})"},
        {"GET", "/audio/delay?ms", 200, R"({"ok":true,"delay":120.0})"},
        {"GET", "/audio/delay?ms=abc", 200, R"({"ok":true,"delay":120.0})"},
        {"GET", "/audio/delay?ms=12=", 200, R"({"ok":true,"delay":12.0})"},
        {"GET", "/audio/delay?ms=nan", 200, R"({"ok":false,"error":"bad ms"})"},
        {"GET", "/audio/delay?ms=inf", 200, R"({"ok":false,"error":"bad ms"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Reply r = ask(request(c.method, c.path, {tokenField(token)}));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // Called for its check that the body parses; the result is not needed.
        r.json();
        if (c.status == 405) {
            EXPECT_EQ(r.reason, "Error");
            EXPECT_EQ(r.header("Allow"), "POST");
        }
    }
    // Every finite delay reached the hub (120 for none or an unreadable one);
    // the hub clamps them itself.
    EXPECT_EQ(hub_->delaysSet(), (std::vector<double>{120, 120, 33.5, -5, 900, 100, 120, 120, 12}));
    EXPECT_EQ(hub_->sessionsSet(), (std::vector<bool>{true, false}));
    // The bad mounts come after the two good ones in the table, so this also shows that a refused
    // mount leaves the pending one alone.
    EXPECT_EQ(server_->state().pendingMount, "lr");
}

TEST_F(CommandServerTest, SendersThatAreNotIdentified) {
    startServer();
    pair("phone-A");
    // Has the length and the digits of a real token, so it is refused for being unknown and not
    // for its form.
    const std::string stranger(64, 'a');
    struct Case {
        std::string name;
        std::vector<std::string> fields;
        bool bridge;
        int status;
    };
    // The last two rows send the same device header. Only the registered local port makes the
    // difference between 401 and 200.
    const std::vector<Case> cases = {
        {"no token", {}, false, 401},
        {"token nobody holds", {tokenField(stranger)}, false, 401},
        {"not a token", {tokenField("xyz")}, false, 401},
        {"loopback port not registered", {"X-Mirola-Device: phone-A"}, false, 401},
        {"cable bridge", {"X-Mirola-Device: phone-A"}, true, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = request("GET", "/ping", c.fields);
        Reply r = c.bridge ? askAsBridge(text) : ask(text);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 401) {
            EXPECT_EQ(r.body, R"({"ok":false,"error":"not paired"})");
        }
    }
    // Identification comes before the POST-only rule and before unpairing.
    EXPECT_EQ(ask(request("GET", "/remote/do")).status, 401);
    EXPECT_EQ(ask(request("POST", "/unpair", {tokenField(stranger)})).status, 401);
    // The bridge may unpair a token nobody holds: nothing is removed.
    Reply unpair = askAsBridge(request("POST", "/unpair", {tokenField(stranger)}));
    EXPECT_EQ(unpair.status, 200);
    EXPECT_EQ(unpair.body, R"({"ok":true})");
    // phone-A, paired at the start, is still there after the bridge's unpair with an unknown
    // token.
    EXPECT_EQ(desk_->pairedCount(), 1u);
}

// Covers the pending mount, the camera switch and the book's headers together, since all of them
// meet in the reply to /mount/next.
TEST_F(CommandServerTest, MountExchangeWithTargetCamerasOffAndBookHeaders) {
    startServer();
    const std::string tokenA = pair("phone-A");
    const std::string tokenB = pair("phone-B");
    // With phone-B as the target, the mount has to wait for it even though phone-A sets it and
    // asks first.
    camera_->target = "phone-B";
    server_->setCameraOff({"phone-A"});
    ask(request("GET", "/mount/set?mount=pd", {tokenField(tokenA)}));

    // Takes the extra fields by value because it appends the token to them. The query is there to
    // show that it does not disturb the route.
    auto next = [&](const std::string& token, std::vector<std::string> more = {}) {
        more.push_back(tokenField(token));
        return ask(request("GET", "/mount/next?x=1", more));
    };
    const std::string launch = CommandServer::launchID();
    ASSERT_EQ(launch.size(), 36u);
    Reply a = next(tokenA, {"X-Mirola-Record-State: idle"});
    // phone-A gets an empty mount, as it is not the target, and is told its camera is off. The
    // mount stays pending for phone-B below.
    EXPECT_EQ(a.body, R"({"mount":"","launch":")" + launch + R"(","vantry":1,"camera":"off"})");
    EXPECT_EQ(a.header("X-Mirola-Record"), "rec");
    EXPECT_EQ(a.header("X-Mirola-Host-Time"), "12500000");
    Reply b = next(tokenB);
    EXPECT_EQ(b.body, R"({"mount":"pd","launch":")" + launch + R"(","vantry":1})");
    // A mount is handed out once: phone-B's second request finds nothing pending.
    EXPECT_EQ(next(tokenB).json()["mount"], "");

    // The cable bridge's phone: named by its header, else by the open session.
    askAsBridge(request("GET", "/mount/next", {"X-Mirola-Device: phone-A"}));
    {
        // The lock is let go before the request is sent. Holding it would leave the server's
        // callback waiting for the lock and this thread waiting for the reply.
        std::lock_guard g(cableLock_);
        cablePhone_ = "cable-phone";
    }
    askAsBridge(request("GET", "/mount/next", {"X-Mirola-Device: "}));
    {
        std::lock_guard g(cableLock_);
        cablePhone_.reset();
    }
    Reply nobody = askAsBridge(request("GET", "/mount/next"));
    // With no header and no open session there is no phone to look up, so the reply has neither
    // the camera field nor the book's headers.
    EXPECT_EQ(nobody.json().contains("camera"), false);
    EXPECT_FALSE(nobody.header("X-Mirola-Record"));

    // Only /mount/next consults the book.
    ask(request("GET", "/ping", {tokenField(tokenA)}));
    using Call = FakeBook::Call;
    // One entry for each of the six /mount/next requests, in order. The flag is true for phones
    // that came with a token and false for those that came through the bridge.
    EXPECT_EQ(book_->taken(), (std::vector<Call>{{"phone-A", true, "idle"},
                                                 {"phone-B", true, std::nullopt},
                                                 {"phone-B", true, std::nullopt},
                                                 {"phone-A", false, std::nullopt},
                                                 {"cable-phone", false, std::nullopt},
                                                 {std::nullopt, false, std::nullopt}}));
}

TEST_F(CommandServerTest, PanelMountGoesToTheNextPhoneAndExpires) {
    CommandServer::Timing timing = quick();
    timing.mountExpiry = 0.05;
    startServer(timing);
    const std::string token = pair("phone-A");
    server_->requestMount("ll");
    // Awaited first because pendingMount is also empty before the request has been taken up; the
    // next check alone could pass too early.
    EXPECT_TRUE(eventually([&] { return server_->state().panelRequests == 1; }));
    // Nobody asked in time: the panel's request lapses by itself.
    EXPECT_TRUE(eventually([&] { return server_->state().pendingMount.empty(); }));
    EXPECT_EQ(ask(request("GET", "/mount/next", {tokenField(token)})).json()["mount"], "");
}

TEST_F(CommandServerTest, HandWrittenAnswersStayJSONWithAwkwardNames) {
    startServer();
    const std::string token = pair("phone-A");
    // The names hold quotes, a backslash and a line break, which must be escaped to keep the
    // answer valid JSON. Device 666 is the one whose running state FakeDevices cannot read.
    devices_->in = {{1, R"(Desk "USB" Mic\2)"}, {2, "Mirola Mic"}, {666, "Odd"}};
    devices_->phone = "Mirola Mic";
    devices_->out = {{7, "Speakers\n"}};
    devices_->defaultIn = 1;
    devices_->defaultOut = 7;
    devices_->running = {1, 2, 7};
    devices_->call = "Meet \"now\"";
    hub_->active = true;
    Reply r = ask(request("GET", "/sys/audio", {tokenField(token)}));
    auto j = r.json();
    EXPECT_EQ(j["in"], R"(Desk "USB" Mic\2)");
    EXPECT_EQ(j["out"], "Speakers\n");
    // "Odd" is left out because its state is unreadable, which is treated like not running.
    EXPECT_EQ(j["capturing"], nlohmann::json::array({R"(Desk "USB" Mic\2)", "Mirola Mic"}));
    EXPECT_EQ(j["playing"], nlohmann::json::array({"Speakers\n"}));
    EXPECT_EQ(j["call"], "Meet \"now\"");
    EXPECT_EQ(j["iphone_mic"], "Mirola Mic");
    EXPECT_EQ(j["mic_active"], true);
    EXPECT_EQ(j["driver"], true);
    // Parsed JSON says nothing about key order, so the raw text is checked for "in" coming first.
    EXPECT_EQ(r.body.substr(0, 6), R"({"in":)");

    hub_->reading.lastSender = R"(phone "\A")";
    camera_->streaming = true;
    auto stats = ask(request("GET", "/audio/stats?any", {tokenField(token)})).json();
    EXPECT_EQ(stats.size(), 31u);
    EXPECT_EQ(stats["sender"], R"(phone "\A")");
    EXPECT_EQ(stats["stream_busy"], true);

    // The fakes' plain fields have no lock, so they are changed between requests, after the
    // previous reply has been read.
    devices_->in.clear();
    devices_->defaultIn.reset();
    devices_->phone.clear();
    hub_->missing = true;
    // A missing default input is reported as "none", while an absent phone microphone is an empty
    // string.
    EXPECT_EQ(ask(request("GET", "/sys/audio", {tokenField(token)})).body,
              R"({"in":"none","out":"Speakers\n","capturing":[],"playing":["Speakers\n"],)"
              R"("call":"Meet \"now\"","iphone_mic":"","mic_active":true,"driver":false})");
}

TEST_F(CommandServerTest, RemoteDeskAnswersWithoutHoldingUpOthers) {
    CommandServer::Timing timing = quick();
    timing.remoteWait = 30;  // the desk is released by the test, not the timer
    startServer(timing);
    const std::string token = pair("phone-A");

    // Kept as a separate client, because ask would block here until the desk had answered.
    Client waiting;
    ASSERT_TRUE(waiting.connect(port_));
    waiting.send(request("POST", "/remote/do?act=cut&n=2", {tokenField(token)}));
    // Makes sure the desk really holds the request before the ping is sent, and that completion 0
    // exists for release.
    ASSERT_TRUE(remote_->waitForAsks(1));
    EXPECT_EQ(remote_->asked(), std::vector<std::string>{"/remote/do?act=cut&n=2"});

    // Another phone is answered while the desk still works.
    EXPECT_EQ(ask(request("GET", "/ping", {tokenField(token)})).status, 200);

    RemoteState state;
    // The slash in the name below and the comparison of whole states check that the desk's text
    // reaches the phone unchanged.
    state.host = "mac";
    state.name = "Studio/Mac";
    remote_->release(0, state.json());
    Reply answered = waiting.read();
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(RemoteState::fromJSON(answered.body), state);
    // A second completion for the same request is dropped.
    remote_->release(0, "{}");
}

TEST_F(CommandServerTest, RemoteDeskThatDoesNotAnswerInTime) {
    CommandServer::Timing timing = quick();
    timing.remoteWait = 0.05;
    startServer(timing);
    const std::string token = pair("phone-A");
    // The fake never answers by itself, so this reply comes from the time limit. It is still a
    // 200, with the failure told inside the state.
    Reply r = ask(request("GET", "/remote/state", {tokenField(token)}));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(RemoteState::fromJSON(r.body), RemoteState::failed(RemoteWords::computerNotReachable));
    remote_->release(0, "{}");  // late: nobody is waiting any more
}

TEST_F(CommandServerTest, HeadsThatAreBadSplitOrCut) {
    CommandServer::Timing timing = quick();
    // Applies to every connection of this test. It is long enough for the requests here and short
    // enough to wait out in the last block.
    timing.connectionLife = 0.3;
    startServer(timing);
    const std::string token = pair("phone-A");
    const std::string ping = request("GET", "/ping", {tokenField(token)});

    {
        SCOPED_TRACE("malformed");
        Reply r = ask("this is not http\r\n\r\n");
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.reason, "Bad Request");
        EXPECT_EQ(r.body, R"({"ok":false,"error":"bad request"})");
    }
    {
        SCOPED_TRACE("no blank line within the head limit");
        // The padding alone is as long as the whole head may be, so with the request line in front
        // the limit is passed before a blank line appears.
        Reply r = ask("GET /ping HTTP/1.1\r\nX-Pad: " + std::string(CommandServer::maxHeadBytes, 'a'));
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.json()["error"], "bad request");
    }
    {
        SCOPED_TRACE("head in three pieces, then a body that is ignored");
        Client c;
        ASSERT_TRUE(c.connect(port_));
        // The cuts fall at bytes 10 and 40: the first piece is "POST /ping" and the second ends
        // inside the token field's name, after "X-Mirola".
        const std::string withBody = request("POST", "/ping", {tokenField(token), "Content-Length: 5"}) + "hello";
        c.send(withBody.substr(0, 10));
        c.send(withBody.substr(10, 30));
        c.send(withBody.substr(40));
        Reply r = c.read();
        EXPECT_EQ(r.body, R"({"ok":true,"app":"mirola"})");
        EXPECT_TRUE(c.closedByServer());
    }
    {
        SCOPED_TRACE("the phone ends its side after half a head");
        Client c;
        ASSERT_TRUE(c.connect(port_));
        // Twelve bytes are "GET /ping HT", which cannot be answered. The server is expected to
        // close without a whole reply.
        c.send(ping.substr(0, 12));
        c.shutdownWrite();
        Reply r = c.read();
        EXPECT_FALSE(r.complete);
        EXPECT_TRUE(c.closedByServer());
    }
    {
        SCOPED_TRACE("the phone ends its side after a whole head: still answered");
        Client c;
        ASSERT_TRUE(c.connect(port_));
        c.send(ping);
        c.shutdownWrite();
        EXPECT_EQ(c.read().status, 200);
    }
    {
        SCOPED_TRACE("silent connection reaches its life limit");
        Client c;
        ASSERT_TRUE(c.connect(port_));
        // Nothing is sent, so the close has to come from the server's own limit of 0.3, well
        // inside the ten seconds allowed here.
        EXPECT_TRUE(c.closedByServer());
    }
}

TEST_F(CommandServerTest, AdvertFollowsTheListenerAndStartCountsOnce) {
    startServer();
    // The advert follows the bound port on the server's queue.
    ASSERT_TRUE(eventually([&] { return !advert_->seen().empty(); }));
    EXPECT_EQ(advert_->seen(), std::vector<std::string>{"publish " + std::to_string(port_) + " id=" + desk_->macID()});
    // Picks a port that differs from the bound one, so a second start that took effect would show
    // in boundPort.
    server_->start(port_ == 1 ? 2 : 1);  // ignored: the first start holds
    EXPECT_EQ(ask(request("GET", "/ping")).status, 401);
    EXPECT_EQ(server_->boundPort(), port_);
    // The withdrawal is checked with no wait, so it must have happened by the time shutdown
    // returns. TearDown calls shutdown once more, which has to be harmless.
    server_->shutdown();
    EXPECT_EQ(advert_->seen().back(), "withdraw");
}

TEST_F(CommandServerTest, ListenerRebuildsWhenItsPortIsTaken) {
    // Hold a port with another listener, then let it go.
    auto holderQueue = SerialQueue::create("holder");
    // Port 0 again picks a free port, which the server is then told to use while it is still
    // occupied.
    auto held = net::TcpListener::open(holderQueue, {0, true}, [](asio::ip::tcp::socket) {});
    ASSERT_TRUE(held.listener);
    const uint16_t port = held.listener->port();

    // Created before the server starts, so the lines of its first failed attempt are captured.
    log::CaptureLines lines;
    // No gate or services are set, as this test sends no request.
    CommandServer::Setup setup;
    setup.desk = desk_.get();
    setup.advert = advert_;
    setup.loopbackOnly = true;
    server_ = CommandServer::create(std::move(setup));
    server_->start(port);
    ASSERT_TRUE(eventually([&] { return lines.contains("trying again in 0.5 s"); }));
    EXPECT_TRUE(lines.contains("Mirola command server stopped ("));
    EXPECT_TRUE(advert_->seen().empty() || advert_->seen().back() == "withdraw");
    // Frees the port, so one of the server's later attempts can bind. It has to end up on the port
    // it was asked for, not another free one.
    held.listener->close();
    ASSERT_TRUE(eventually([&] { return server_->boundPort() == port; }));
    // The log line and the advert follow the bind on the server's queue.
    EXPECT_TRUE(eventually([&] { return lines.contains("Mirola command server on :" + std::to_string(port)); }));
    const std::string published = "publish " + std::to_string(port) + " id=" + desk_->macID();
    EXPECT_TRUE(eventually([&] { return !advert_->seen().empty() && advert_->seen().back() == published; }));
}

}  // namespace
}  // namespace mirola
