// The menu panel model: its state rule as a table, and the model against the
// real services on test ports (pairing desk, command server, camera pipeline,
// microphone hub) with a phone that pairs with the code the panel shows,
// then posts pictures and sound.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "CameraCore/Camera/CameraPipeline.h"
#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Link/PairingCode.h"
#include <random>
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Mic/Hub/AudioBridge.h"
#include "CameraCore/Mic/Ring/ShmAudio.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Dispatch/ManualQueue.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "Sources/Panel/MacInvite.h"
#include "Sources/Panel/MenuPanelModel.h"
#include "Sources/Panel/PanelSettingsRows.h"
#include "Sources/Panel/PhoneMounts.h"
#include "tests/CameraCore/Link/CommandTestSupport.h"
#include "tests/Sources/Panel/PanelPictures.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {

// Everything except the activation stays at its default, so a table row has to set just the
// reading it is about.
PanelReadings idle() {
    PanelReadings r;
    r.activation = {ActivationState::activated, std::nullopt};
    return r;
}

// Stands in for the pairing desk and counts how often a code is asked for. The function from
// showCode() holds a pointer to this object, so the desk must outlive it.
struct CodeDesk {
    int asked = 0;
    std::function<std::string()> showCode() {
        return [this] {
            ++asked;
            return std::string("123456");
        };
    }
    static std::string invite(const std::string& code) { return "mirola://join?d=" + code; }
};

}  // namespace

TEST(PanelRules, StateFromReadings) {
    // An absent cameraLive means that the refresh brings no news about the camera, which differs
    // from false. The rows together give the rule for the code: it shows while no pictures, sound
    // or cable are present, and also whenever the settings page is open. A phone that was merely
    // heard lately counts as connected but does not hide it.
    struct Case {
        const char* name;
        std::optional<bool> cameraLive;
        bool settings;
        std::function<void(PanelReadings&)> set;
        bool connected;
        std::optional<MacRoute> route;
        std::string phoneName;
        bool codeShown;
    } cases[] = {
        {"nothing", std::nullopt, false, [](PanelReadings&) {}, false, std::nullopt, "", true},
        {"pictures over Wi-Fi", true, false, [](PanelReadings& r) { r.talkingPhoneName = "Ann"; }, true, MacRoute::wifi,
         "Ann", false},
        {"pictures, settings open", true, true, [](PanelReadings&) {}, true, MacRoute::wifi, "", true},
        {"sound only", false, false, [](PanelReadings& r) { r.micLive = true; }, true, MacRoute::wifi, "", false},
        {"cable without a name", std::nullopt, false,
         [](PanelReadings& r) {
             // The cable gives no name here, so the name of the talking phone, "Ann", fills in.
             r.cable = {true, "", false};
             r.talkingPhoneName = "Ann";
         },
         true, MacRoute::usb, "Ann", false},
        {"cable with its name", std::nullopt, false,
         [](PanelReadings& r) {
             // When both names are known, the cable's "Pad" wins over "Ann".
             r.cable = {true, "Pad", true};
             r.talkingPhoneName = "Ann";
         },
         true, MacRoute::usb, "Pad", false},
        {"heard lately, nothing live", std::nullopt, false, [](PanelReadings& r) { r.talkingPhoneName = "Ann"; }, true,
         MacRoute::wifi, "Ann", true},
    };
    for (const auto& c : cases) {
        PanelReadings in = idle();
        c.set(in);
        CodeDesk desk;
        PanelState s = PanelRules::refresh({}, c.cameraLive, in, c.settings, desk.showCode(), CodeDesk::invite);
        EXPECT_EQ(s.connected, c.connected) << c.name;
        EXPECT_EQ(s.route, c.route) << c.name;
        EXPECT_EQ(s.phoneName, c.phoneName) << c.name;
        EXPECT_EQ(s.pairingCode, c.codeShown ? "123 456" : "") << c.name;
        EXPECT_EQ(s.invite, c.codeShown ? "mirola://join?d=123456" : "") << c.name;
        EXPECT_EQ(desk.asked, c.codeShown ? 1 : 0) << c.name;  // asking restarts the code's life
    }

    // Kept fields and counts.
    PanelState before;
    // These three fields start away from their expected defaults and the refresh gets no camera
    // news, so finding them unchanged shows that they were carried over from the earlier state.
    before.cameraLive = true;
    before.launchAtLogin = true;
    before.orientation = CameraOrientation::portrait;
    PanelReadings in = idle();
    in.pairedCount = 2;
    // The two sets overlap in "B". Senders are counted as a union, {"A", "B", "this-computer"},
    // which gives 3 and not 4.
    in.talkingPhoneIDs = {"A", "B"};
    in.seatedDevices = {"B", "this-computer"};
    in.recording = true;
    in.cable.askingOwner = true;
    CodeDesk desk;
    PanelState s = PanelRules::refresh(before, std::nullopt, in, false, desk.showCode(), CodeDesk::invite);
    EXPECT_TRUE(s.cameraLive);
    EXPECT_TRUE(s.launchAtLogin);
    EXPECT_EQ(s.orientation, CameraOrientation::portrait);
    EXPECT_EQ(s.pairedPhones, 2);
    EXPECT_EQ(s.devicesSending, 3);
    EXPECT_TRUE(s.vantryRecording);
    EXPECT_TRUE(s.askingPhone);
}

TEST(PanelRules, SetupNeededDetailsAndShape) {
    const ActivationSnapshot on{ActivationState::activated, std::nullopt};
    // Setup is needed as soon as one of the three inputs falls short. The calls below spoil one
    // input at a time, and a driver that is not bundled does not count as falling short.
    EXPECT_FALSE(PanelRules::setupNeeded(MicDriverStatus::current, on, CameraAccess::granted));
    EXPECT_FALSE(PanelRules::setupNeeded(MicDriverStatus::notBundled, on, CameraAccess::granted));
    EXPECT_TRUE(PanelRules::setupNeeded(MicDriverStatus::missing, on, CameraAccess::granted));
    EXPECT_TRUE(PanelRules::setupNeeded(MicDriverStatus::older, on, CameraAccess::granted));
    EXPECT_TRUE(PanelRules::setupNeeded(MicDriverStatus::current, on, CameraAccess::notAsked));
    EXPECT_TRUE(PanelRules::setupNeeded(MicDriverStatus::current, {ActivationState::needsApproval, std::nullopt},
                                        CameraAccess::granted));

    // A phone sends and is in use: "Mirola Mic" and "Mirola Camera" are the defaults.
    MenuInputs in;
    in.iphoneInput = true;
    in.micIsIPhone = true;
    in.cameraIsIPhone = true;
    in.defaultCameraName = "Mirola Camera";
    in.inputs = {{7, "Built-in Audio Analog Stereo", "uid-7"}, {9, "Mirola Mic", "mirola_virtual_mic"}};
    // The numeric id picks out the default input. The rows themselves carry the uid string, so id
    // 9 ends up as the mark on "mirola_virtual_mic".
    in.defaultInputID = 9;
    in.defaultInputName = "Mirola Mic";
    in.deviceListed = true;
    in.autoConnect = true;
    PanelDetails d = PanelRules::details(in, "192.168.1.2", on, CameraAccess::refused, MicDriverStatus::older);
    EXPECT_TRUE(d.phonePresent);
    EXPECT_TRUE(d.usingPhone);
    EXPECT_EQ(d.micName, "Mirola Mic");
    EXPECT_EQ(d.inputs, (std::vector<PanelInput>{{"uid-7", "Built-in Audio Analog Stereo", false},
                                                 {"mirola_virtual_mic", "Mirola Mic", true}}));
    EXPECT_EQ(d.cameraDevice, "Listed");
    EXPECT_EQ(d.cameraAccess, CameraAccess::refused);
    EXPECT_EQ(d.micDriver, MicDriverStatus::older);
    // The default input still has an id but no name, which yields an empty micName. Once the id is
    // gone as well, the result is the word "none", so the two situations stay distinguishable.
    in.defaultInputName.reset();
    EXPECT_EQ(PanelRules::details(in, "", on, CameraAccess::granted, MicDriverStatus::current).micName, "");
    in.defaultInputID.reset();
    in.deviceListed = false;
    auto none = PanelRules::details(in, "", on, CameraAccess::granted, MicDriverStatus::current);
    EXPECT_EQ(none.micName, "none");
    EXPECT_EQ(none.cameraDevice, "Not listed");

    // A square picture counts as horizontal; portrait needs a height greater than the width.
    EXPECT_EQ(PanelRules::shapeOf(640, 640), CameraOrientation::horizontal);
    EXPECT_EQ(PanelRules::shapeOf(480, 640), CameraOrientation::portrait);
}

// The settings page's "Use iPhone as mic and camera" is the menu's switch:
// on does what `mirola --use` does, off what `--revert` does, and while on it
// turns off also with no phone there.
TEST(PanelRules, TheUseRowIsASwitch) {
    struct Case {
        bool present, using_;
        bool enabled;
        SettingsAction action;
    } cases[] = {
        {false, false, false, SettingsAction::useIPhone},
        {true, false, true, SettingsAction::useIPhone},
        {true, true, true, SettingsAction::restoreDevices},
        {false, true, true, SettingsAction::restoreDevices},
    };
    for (const auto& c : cases) {
        PanelDetails d;
        d.phonePresent = c.present;
        d.usingPhone = c.using_;
        const auto sections = PanelSettingsRows::sections(PanelState{}, d);
        // Rows are picked by position, so inserting a row above them breaks this test. The title
        // check on the second one turns such a shift into a clear failure instead of a comparison
        // with the wrong row.
        const SettingsRow& detected = sections.front().rows.at(0);
        const SettingsRow& use = sections.front().rows.at(3);
        ASSERT_EQ(use.title, "Use iPhone as mic and camera");
        EXPECT_EQ(detected.value, c.present ? "Detected" : "Not detected");
        EXPECT_EQ(use.enabled, c.enabled) << c.present << c.using_;
        EXPECT_EQ(use.action, c.action) << c.present << c.using_;
        EXPECT_EQ(use.trailing == SettingsRow::Trailing::check, c.using_);
    }
}

TEST(MountMemory, FilesCodesByOrientation) {
    EXPECT_EQ(MountMemory(std::nullopt, std::nullopt), MountMemory());
    // The expected pair is also the default pair, so this holds whether the constructor sorts the
    // codes by orientation or drops the ones that do not fit.
    MountMemory bad(std::string("lr"), std::string("pu"));
    EXPECT_EQ(bad.upright, "pu");
    EXPECT_EQ(bad.sideways, "lr");
    MountMemory m;
    EXPECT_EQ(m.mount(true), "pu");
    EXPECT_EQ(m.mount(false), "lr");
    // Each code replaces the one remembered for its own orientation: "pd" goes to upright and "ll"
    // to sideways. The unknown "xx" and the absent code that follow leave both as they are.
    m.saw(std::string("pd"));
    m.saw(std::string("ll"));
    m.saw(std::string("xx"));
    m.saw(std::nullopt);
    EXPECT_EQ(m.mount(true), "pd");
    EXPECT_EQ(m.mount(false), "ll");
}

namespace {

// The app's services on test ports in a temp home.
class LivePanel : public ::testing::Test {
protected:
    // Builds the services from the bottom up: storage, desk, the three servers, then the model.
    // Each server starts on port 0, which lets the system choose a free port, and the number is
    // known only after binding. The waits in between are therefore needed before anything uses a
    // port.
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/mirola-panel-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ::setenv("MIROLA_HOME", dir.c_str(), 1);
        // The paths are asked for after MIROLA_HOME has been set, so that the settings and keys
        // land in the temp directory. Moving these lines up would point them elsewhere.
        defaults = std::make_unique<Defaults>(paths::configDir() / "defaults.json");
        keychain = std::make_unique<Keychain>(paths::dataDir() / "keychain");
        desk = std::make_unique<PairingDesk>(*defaults, *keychain, clocks::monotonic(),
                                             [] { return PairingCode::random(generator()); });

        CommandServer::Setup commandSetup;
        commandSetup.desk = desk.get();
        commandSetup.advert = std::make_shared<NoAdvert>();
        commandSetup.loopbackOnly = true;
        commandSetup.timing.closeAfterReply = 0.05;
        commands = CommandServer::create(std::move(commandSetup));
        commands->start(0);
        ASSERT_TRUE(test::waitFor([&] { return commands->boundPort().has_value(); }));

        pipeline = CameraPipeline::make(CameraPipeline::Environment{CameraHAL(), nullptr, nullptr, nullptr, nullptr});
        CameraPipelineConfig config;
        config.port = 0;
        // The pipeline and the hub take their gate from the same desk, which is why the one token
        // a phone gets by pairing admits both its pictures and its sound.
        config.gate = desk->gate();
        pipeline->start(config);
        ASSERT_TRUE(test::waitFor([&] { return pipeline->framePort().has_value(); }));

        ring = std::make_unique<ShmAudio>(dir / "ring.shm");
        AudioBridge::Setup hubSetup;
        hubSetup.gate = desk->gate();
        // The hub gets a plain pointer and does not own the ring, so the ring has to stay alive
        // until the hub has stopped writing.
        hubSetup.ring = ring.get();
        hubSetup.loopbackOnly = true;
        // What the hub sends to its main queue waits until the test runs that queue, so
        // micActiveOnMain() can change only after the queue has had a turn.
        hubSetup.mainQueue = main;
        hub = AudioBridge::create(std::move(hubSetup));
        hub->start(0);
        ASSERT_TRUE(test::waitFor([&] { return hub->boundPort() != 0; }));

        server = std::make_unique<StreamServer>(StreamServer::readerOf(*pipeline), main);
        // The link, the camera and the microphone are read from the live services, while the
        // driver, activation, access and devices are fixed answers. The live ones reach the
        // services through the fixture, so the model must be gone before they are.
        PanelSources s;
        s.micLive = [this] { return hub->micActiveOnMain(); };
        s.cable = [] { return PanelCable{}; };
        s.talkingPhoneName = [this] { return desk->talkingPhoneName(); };
        s.talkingPhoneIDs = [this] { return desk->talkingPhoneIDs(); };
        s.seatedDevices = [this] { return pipeline->seatedDevices(); };
        s.pairedCount = [this] { return int64_t(desk->pairedCount()); };
        s.showCode = [this] { return desk->showCode(); };
        // The port in the link is the one the command server really got, so a phone that follows
        // the invite reaches this test's server.
        s.invite = [this](const std::string& code) {
            return MacInvite::link(code, {"Studio", desk->macID(), {"192.168.1.20"}, *commands->boundPort()});
        };
        s.micDriver = [] { return MicDriverStatus::current; };
        s.activation = [] { return ActivationSnapshot{ActivationState::activated, std::nullopt}; };
        s.cameraAccess = [] { return CameraAccess::granted; };
        s.recording = [] { return false; };
        s.loginEnabled = [] { return true; };
        s.devices = [] { return MenuInputs{}; };
        s.address = [] { return std::string("192.168.1.20"); };
        model = MenuPanelModel::create(std::move(s), *server, main);
        // Counts publications, which lets a test tell a refresh that changed nothing from one that
        // published.
        model->addStateObserver([this] { ++statePublications; });
    }
    void TearDown() override {
        // The model goes first because its sources call into the desk, the pipeline, the hub and
        // the command server.
        model.reset();
        // The hub's queues outlive the test's hold on it: its beats stop
        // before the ring they write goes.
        if (hub) hub->shutdown();
        ::unsetenv("MIROLA_HOME");
        // With an error code passed in, a failed removal does not throw out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // One engine serves all desks in the process and is seeded on first use. Being static, it can
    // be called from the desk's lambda without a capture.
    static std::mt19937& generator() {
        static std::mt19937 g(std::random_device{}());
        return g;
    }

    // Satisfies the command server's need for an advertiser while announcing nothing on the
    // network.
    class NoAdvert final : public ServiceAdvertising {
    public:
        void publish(uint16_t, std::string) override {}
        void withdraw() override {}
    };

    // Opens a new connection for each request. The check is an EXPECT because the ASSERT macros
    // return without a value and cannot be used in a function that returns one.
    commandtest::Reply ask(const std::string& text) {
        commandtest::Client client;
        EXPECT_TRUE(client.connect(*commands->boundPort()));
        client.send(text);
        return client.read();
    }
    // Writes the request by hand, since the body is raw picture bytes. The token member must have
    // been filled by pairing first; the mount travels as a header beside the picture.
    commandtest::Reply postFrame(const std::vector<uint8_t>& jpeg, const std::string& mount) {
        commandtest::Client client;
        EXPECT_TRUE(client.connect(*pipeline->framePort()));
        client.send("POST /frame HTTP/1.1\r\nHost: mac\r\nContent-Type: image/jpeg\r\nContent-Length: " +
                    std::to_string(jpeg.size()) + "\r\nX-Mirola-Token: " + token + "\r\nX-Mount: " + mount + "\r\n\r\n" +
                    std::string(jpeg.begin(), jpeg.end()));
        return client.read();
    }
    // Builds one sound datagram: the 4 byte tag, the token, a session number, a sequence number
    // and 960 bytes of sound. With a token of 64 hex digits that makes 4 + 32 + 4 + 4 + 960 = 1004
    // bytes. UDP gives no answer, so the caller has to watch the hub to learn whether sound
    // arrived.
    void sendSound(uint32_t seq) {
        std::string d = "MRA1";
        // Turns two hex digits at a time into one byte: "1f" becomes 31. The token travels as text
        // in HTTP headers but in binary here.
        for (size_t i = 0; i < token.size(); i += 2) d += char(std::stoi(token.substr(i, 2), nullptr, 16));
        // Both numbers go out in network byte order, so the packet is the same on any host.
        const uint32_t session = htonl(1), sequence = htonl(seq);
        d.append(reinterpret_cast<const char*>(&session), 4).append(reinterpret_cast<const char*>(&sequence), 4);
        d.append(960, '\x10');
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(hub->boundPort());
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::close(fd);
    }
    // Runs the main queue (the test thread is the main thread) until pred
    // holds; its clock moves one feed interval every 20 ms of real time, so
    // the picture feed polls.
    template <class Pred>
    bool until(Pred pred, double seconds = 10) {
        // The manual clock moves at most one interval per 20 ms however often the wait calls back.
        // That leaves the server and decode threads real time to work, and limits how much manual
        // time a wait uses up, which matters for checks with a time window.
        auto last = std::chrono::steady_clock::now();
        return test::waitFor([&] {
            if (std::chrono::steady_clock::now() - last > std::chrono::milliseconds(20)) {
                last = std::chrono::steady_clock::now();
                main->advance(MenuPanelModel::feedInterval);
            }
            // Work posted by other threads has to run before the condition is looked at, otherwise
            // it would see the state of the previous round.
            main->runUntilIdle();
            return pred();
        }, seconds);
    }
    // Moves the clock by one refresh interval, enough for the model's next regular refresh to fall
    // due.
    void tick() {
        main->advance(MenuPanelModel::refreshInterval);
    }

    // Members are destroyed in reverse order, so the hub goes before its ring, and the desk before
    // the defaults and keychain it was built from. A new member should be placed with that in
    // mind.
    fs::path dir;
    std::shared_ptr<ManualQueue> main = ManualQueue::create(100, "main");
    std::unique_ptr<Defaults> defaults;
    std::unique_ptr<Keychain> keychain;
    std::unique_ptr<PairingDesk> desk;
    std::shared_ptr<CommandServer> commands;
    std::shared_ptr<CameraPipeline> pipeline;
    std::unique_ptr<ShmAudio> ring;
    std::shared_ptr<AudioBridge> hub;
    std::unique_ptr<StreamServer> server;
    std::shared_ptr<MenuPanelModel> model;
    std::string token;
    int statePublications = 0;
};

}  // namespace

// The stages build on each other and cannot be reordered freely: pairing yields the token that the
// pictures, the sound and the mount request need, and the last mount posted, "ll", is the one the
// memory is expected to file.
TEST_F(LivePanel, APhonePairsWithTheShownCodeThenItsPicturesAndSoundShow) {
    // Closed: nothing asks the desk, so nobody can pair.
    EXPECT_EQ(ask(commandtest::request("POST", "/pair", {"X-Mirola-Code: 000000"})).status, 409);

    model->startUpdating();
    main->runUntilIdle();
    const PanelState open = model->state();
    EXPECT_TRUE(open.launchAtLogin);
    // Seven characters are the six digits and the space in the middle.
    ASSERT_EQ(open.pairingCode.size(), 7u);
    EXPECT_FALSE(open.connected);
    EXPECT_FALSE(open.route);
    auto invite = HostInvite::parse(open.invite);
    ASSERT_TRUE(invite);
    // The code is taken from the link, as a phone that scans the QR code would get it. The next
    // check ties it to the digits on display.
    std::string code = invite->code;
    EXPECT_EQ(PairingCode::display(code), open.pairingCode);
    EXPECT_EQ(invite->port, *commands->boundPort());

    // The phone scanned it.
    auto paired = ask(commandtest::request(
        "POST", "/pair", {"X-Mirola-Code: " + code, "X-Mirola-Phone-Id: PHONE-1", "X-Mirola-Phone-Name: Ann"}));
    ASSERT_EQ(paired.status, 200) << paired.body;
    token = paired.json().value("token", std::string());
    // sendSound() depends on this length: it packs the 64 hex digits into 32 bytes.
    ASSERT_EQ(token.size(), 64u);
    // Pairing happens between the phone and the desk; the model learns the new count when it next
    // refreshes.
    tick();
    EXPECT_EQ(model->state().pairedPhones, 1);

    // A refresh that computes the same state publishes nothing.
    int before = statePublications;
    model->refreshState();
    EXPECT_EQ(statePublications, before);

    // Pictures: live, Wi-Fi, the code hidden until the settings page opens.
    ASSERT_EQ(postFrame(paneltest::jpeg(640, 480), "lr").status, 200);
    ASSERT_TRUE(until([&] { return model->picture().image() != nullptr; }))
        << pipeline->newestFrame().received << " " << pipeline->isStreaming() << " " << model->state().cameraLive;
    EXPECT_EQ(model->picture().image()->width(), 640);
    // The picture arrives through the feed's polls, while the readings from the services, such as
    // who is sending, are taken at a refresh. This makes sure one has run since the picture came.
    tick();
    PanelState live = model->state();
    EXPECT_TRUE(live.cameraLive);
    EXPECT_TRUE(live.connected);
    EXPECT_EQ(live.route, MacRoute::wifi);
    EXPECT_EQ(live.orientation, CameraOrientation::horizontal);
    EXPECT_EQ(live.pairingCode, "");
    EXPECT_EQ(live.invite, "");
    EXPECT_EQ(live.devicesSending, 1);
    // Opening the settings page updates the state at once, so the code is checked without a tick.
    // The details arrive later and have to be waited for.
    model->setShowingSettings(true);
    EXPECT_EQ(model->state().pairingCode.size(), 7u);
    ASSERT_TRUE(until([&] { return model->details().cameraDevice.has_value(); }));
    EXPECT_EQ(model->details().cameraDevice, "Not listed");
    EXPECT_EQ(model->details().address, "192.168.1.20");
    model->setShowingSettings(false);

    // Sound.
    ASSERT_TRUE(until([&] {
        // The counter is static so that it goes on rising across the repeated calls, giving each
        // datagram its own sequence number. Sending in a loop also covers a datagram that gets
        // lost.
        static uint32_t seq = 0;
        sendSound(seq++);
        return hub->micActiveOnMain();
    }));
    tick();
    EXPECT_TRUE(model->state().micLive);

    // The user's pick holds against the pictures' shape for 4 s.
    model->pickOrientation(CameraOrientation::portrait);
    const double picked = main->now();
    ASSERT_EQ(postFrame(paneltest::jpeg(640, 480), "lr").status, 200);
    // The next picture has the same size, so a new one can be told only by its being another
    // object. Holding on to the old one here keeps its address from being given to the new one,
    // which would make the wait miss it.
    const auto shown = model->picture().image();
    ASSERT_TRUE(until([&] { return model->picture().image() != shown; }));
    // Guards the check that follows: if the wait had used up the hold on the manual clock, a
    // changed orientation would be correct and the test would say nothing about the hold.
    ASSERT_LT(main->now() - picked, PanelRules::orientationHold);
    EXPECT_EQ(model->state().orientation, CameraOrientation::portrait);
    // Once the hold has run out, the shape of the pictures decides again: 648 by 480 is wider than
    // high, so the pick of portrait gives way to horizontal.
    main->advance(PanelRules::orientationHold);
    ASSERT_EQ(postFrame(paneltest::jpeg(648, 480), "ll").status, 200);
    ASSERT_TRUE(until([&] { return model->state().orientation == CameraOrientation::horizontal; }));

    // A damaged picture clears the thumbnail; the orientation stays.
    ASSERT_EQ(postFrame({0xFF, 0xD8, 0xFF, 0xE0, 1, 2}, "ll").status, 200);
    ASSERT_TRUE(until([&] { return model->picture().image() == nullptr; }));
    EXPECT_EQ(model->state().orientation, CameraOrientation::horizontal);

    // The memory files the last mount ("ll") and offers it through "/mount/next".
    PhoneMounts mounts(*defaults, *server, [this](std::string m) { commands->requestMount(std::move(m)); });
    mounts.request(CameraOrientation::horizontal);
    // The latest mount is delivered on the main queue, so the queue has to run before the defaults
    // can hold the new code.
    main->runUntilIdle();
    EXPECT_EQ(defaults->string(PhoneMounts::sidewaysKey), "ll");
    // Two outcomes are fine for the upright side: nothing stored, or the default "pu". No upright
    // mount was posted, so another value would mean that "ll" or "lr" had been filed in the wrong
    // place.
    EXPECT_FALSE(defaults->contains(PhoneMounts::uprightKey) && defaults->string(PhoneMounts::uprightKey) != "pu");
    commandtest::Reply next;
    // The answer is asked for repeatedly because the request may take a moment to get through to
    // the command server.
    ASSERT_TRUE(test::waitFor([&] {
        next = ask(commandtest::request("GET", "/mount/next?v=1", {"X-Mirola-Token: " + token}));
        return next.status == 200 && next.json().value("mount", std::string()) == "ll";
    })) << next.body;
    // A restarted memory still knows it.
    PhoneMounts again(*defaults, *server, [](std::string) {});
    // No request is made on this second object, so "ll" can come only from what the first one
    // stored in the defaults.
    EXPECT_EQ(again.memory().sideways, "ll");

    model->stopUpdating();
    EXPECT_FALSE(model->updating());
}
