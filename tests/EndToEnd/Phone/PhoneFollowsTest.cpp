// mirola-phone as a phone that follows the computer: a real command server
// and frame receiver over a real pairing desk on loopback, the tool as a
// child process. The computer's camera switch stops and resumes its
// pictures, a record order is answered with the phone's record state, a
// computer that forgot the phone sends it back to pairing, picture and
// heartbeat errors are told by cause, a run that reached nothing fails, file
// pictures go out at the size printed, and the command line names a bad
// value before anything is dialled.
#include <signal.h>
#include <sys/socket.h>
#include <turbojpeg.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/FrameReceiver.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Takes/RecordOrders.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
#include "tests/Support/Jpeg.h"
#include "tests/Support/SocketHelpers.h"
#include "tests/Support/WaitFor.h"

using namespace mirola;
using phonetest::ToolRun;
namespace fs = std::filesystem;

namespace {

class NoAdvert final : public ServiceAdvertising {
public:
    void publish(uint16_t, std::string) override {}
    void withdraw() override {}
};

// The recorder book the app hands its command server, counting heartbeats.
class CountingBook final : public CommandRecorderBook {
public:
    CommandHeaders heartbeatHeaders(const std::optional<std::string>& device, bool onWiFi,
                                    const std::optional<std::string>& state, double now) override {
        ++beats;
        return book.heartbeatHeaders(device, onWiFi, state, now);
    }
    RecorderBook book;
    std::atomic<int> beats{0};
};

struct Seen {
    std::mutex lock;
    int64_t frames = 0;
    std::pair<int, int> lastSize;
};

// A command port on 127.0.0.1 that takes connections and never answers
// (port empty where it could not be set up).
struct SilentListener {
    SilentListener() {
        sockaddr_in a = test::loopback(0);
        socklen_t len = sizeof a;
        if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 64) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = std::to_string(ntohs(a.sin_port));
    }
    ~SilentListener() {
        if (fd >= 0) ::close(fd);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::string port;
};

// Binds a datagram socket, the computer's sound port here, to a free port on
// loopback; its number, or empty when it could not be bound.
std::string boundOnLoopback(int fd) {
    sockaddr_in a = test::loopback(0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return {};
    return std::to_string(ntohs(a.sin_port));
}

class PhoneFollows : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-phone-follows-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("MIROLA_HOME", tmpl, 1);
        defaults_ = std::make_unique<Defaults>(paths::configDir() / "defaults.json");
        keychain_ = std::make_unique<Keychain>(paths::dataDir() / "keychain");
        desk_ = std::make_unique<PairingDesk>(*defaults_, *keychain_, clocks::camera(), [] { return std::string("482913"); });
        server_ = commandServer(*desk_, book_);
        ASSERT_TRUE(server_->boundPort());
        command_ = std::to_string(*server_->boundPort());
    }
    // A command server over `desk` on a port of its own, on loopback.
    static std::shared_ptr<CommandServer> commandServer(PairingDesk& desk, std::shared_ptr<CountingBook> book) {
        CommandServer::Setup setup;
        setup.desk = &desk;
        setup.advert = std::make_shared<NoAdvert>();
        setup.loopbackOnly = true;
        setup.timing.closeAfterReply = 0.05;
        setup.services.macName = [] { return std::string("Test Computer"); };
        setup.services.book = std::move(book);
        auto server = CommandServer::create(std::move(setup));
        server->start(0);
        EXPECT_TRUE(test::waitFor([&] { return server->boundPort().has_value(); }));
        return server;
    }
    nlohmann::json kept() const {
        std::ifstream in(state());
        return nlohmann::json::parse(in);
    }
    void TearDown() override {
        if (receiver_) receiver_->stop();
        server_->shutdown();
        ::unsetenv("MIROLA_HOME");
        fs::remove_all(dir_);
    }
    // A frame receiver over the desk's senders, on `port` (0: any).
    uint16_t startReceiver(uint16_t port = 0, ReceiverLimits limits = ReceiverLimits::standard()) {
        receiver_ = Receiver::create(port, limits, true, desk_->gate());
        receiver_->setFrameTap([seen = seen_](const ReceivedFrame& f) {
            tjhandle h = tjInitDecompress();
            int w = 0, hgt = 0, sub = 0, cs = 0;
            tjDecompressHeader3(h, f.body->data(), static_cast<unsigned long>(f.body->size()), &w, &hgt, &sub, &cs);
            tjDestroy(h);
            std::lock_guard g(seen->lock);
            ++seen->frames;
            seen->lastSize = {w, hgt};
        });
        receiver_->setReplyHeaders([this](const std::string&) {
            ReplyHeaders h;
            if (maxEdge_ > 0) h.emplace_back("X-Mirola-Max-Edge", std::to_string(maxEdge_.load()));
            return h;
        });
        receiver_->start();
        EXPECT_TRUE(test::waitFor([&] { return receiver_->boundPort().has_value(); }));
        return receiver_->boundPort().value_or(0);
    }
    int64_t frames() {
        std::lock_guard g(seen_->lock);
        return seen_->frames;
    }
    std::vector<std::string> phone(std::vector<std::string> args) {
        args.insert(args.begin(), {MIROLA_PHONE_PATH, "--state", state().string()});
        return args;
    }
    fs::path state() const { return dir_ / "phone" / "phone.json"; }
    // Pairs the tool; its phone id.
    std::string pair() {
        ToolRun run(dir_, "pair", phone({"--host", "127.0.0.1", "--command-port", command_, "--pair", "-"}), {},
                    desk_->showCode() + "\n");
        EXPECT_EQ(run.wait(), 0) << run.all();
        std::ifstream in(state());
        return nlohmann::json::parse(in).value("phoneID", "");
    }
    std::vector<std::string> sending(const std::string& frame, std::vector<std::string> more,
                                     const std::string& command = {}) {
        std::vector<std::string> args{"--host", "127.0.0.1", "--command-port", command.empty() ? command_ : command,
                                      "--frame-port", frame};
        args.insert(args.end(), more.begin(), more.end());
        return phone(args);
    }
    // A JPEG file of grey pixels (noise when asked), `width` x `height`.
    fs::path picture(const std::string& name, int width, int height, bool noise = false, int quality = 90) {
        std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4, 0x80);
        uint32_t x = 12345;
        if (noise)
            for (uint8_t& p : pixels) p = uint8_t((x = x * 1103515245 + 12345) >> 24);
        const auto jpeg = test::jpegOf(pixels.data(), width, width * 4, height, TJPF_BGRA, TJSAMP_444, quality);
        const fs::path file = dir_ / name;
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
        return file;
    }

    fs::path dir_;
    std::string command_;
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<Keychain> keychain_;
    std::unique_ptr<PairingDesk> desk_;
    std::shared_ptr<CountingBook> book_ = std::make_shared<CountingBook>();
    std::shared_ptr<CommandServer> server_;
    std::shared_ptr<Receiver> receiver_;
    std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
    std::atomic<int> maxEdge_{0};
};

}  // namespace

// The computer switches the phone's camera off (what its Vantry window tells
// the command server): the pictures stop within one heartbeat and come back
// when it is switched on again.
TEST_F(PhoneFollows, TheComputersCameraSwitchStopsAndResumesThePictures) {
    const std::string id = pair();
    const std::string frame = std::to_string(startReceiver());
    ToolRun run(dir_, "send", sending(frame, {"--pictures", "pattern", "--size", "320x240", "--fps", "20", "--seconds", "120"}));
    ASSERT_TRUE(test::waitFor([&] { return frames() >= 5; }, 30)) << run.all();

    server_->setCameraOff({id});
    ASSERT_TRUE(test::waitFor([&] { return run.out().find("camera: off") != std::string::npos; }, 30)) << run.all();
    // At most the picture on its way when the answer came gets in; two
    // heartbeats later nothing more has.
    const int64_t atOff = frames();
    const int beats = book_->beats;
    ASSERT_TRUE(test::waitFor([&] { return book_->beats >= beats + 2; }, 30));
    EXPECT_LE(frames(), atOff + 1);

    server_->setCameraOff({});
    ASSERT_TRUE(test::waitFor([&] { return run.out().find("camera: on") != std::string::npos; }, 30)) << run.all();
    EXPECT_TRUE(test::waitFor([&] { return frames() >= atOff + 5; }, 30)) << run.all();
    // The phone's own switch does the same.
    run.signal(SIGUSR1);
    ASSERT_TRUE(test::waitFor([&] { return run.out().find("camera: off (this phone") != std::string::npos; }, 30))
        << run.all();
    run.stop(SIGINT);
    EXPECT_EQ(run.wait(20), 0) << run.all();
}

// A take on the computer orders the phone to record its own copy; the phone
// answers with its record state on the next heartbeats, keeps a copy of
// what it sends, and says it stopped once told to.
TEST_F(PhoneFollows, RecordOrdersAreAnsweredWithTheRecordState) {
    const std::string id = pair();
    const std::string frame = std::to_string(startReceiver());
    const std::string take = "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0";
    book_->book.begin(RecordDesk(take, 1'000'000, RecordChoice::programAndCameras));
    book_->book.seat({{id, RecorderSeat{1, "Desk"}}});
    ToolRun run(dir_, "send", sending(frame, {"--pictures", "pattern", "--size", "320x240", "--fps", "10", "--seconds", "120"}));
    auto mark = [&] {
        auto marks = book_->book.marks({id}, clocks::camera()());
        return marks.count(id) ? marks.at(id) : TileMark::none;
    };
    ASSERT_TRUE(test::waitFor([&] { return mark() == TileMark::rec; }, 30)) << run.all();
    EXPECT_NE(run.out().find("record: take " + take + " recording"), std::string::npos) << run.out();

    book_->book.stop(clocks::camera()());
    ASSERT_TRUE(test::waitFor([&] { return run.out().find("record: take " + take + " stopped") != std::string::npos; }, 30))
        << run.all();
    // Every ordered phone said it stopped: the book lets the take go.
    EXPECT_TRUE(test::waitFor([&] { return book_->book.marks({id}, clocks::camera()()).empty() && book_->book.idle(); }, 30));
    size_t kept = 0;
    for (const auto& folder : fs::directory_iterator(dir_ / "phone" / "takes"))
        for ([[maybe_unused]] const auto& file : fs::directory_iterator(folder.path())) ++kept;
    EXPECT_GT(kept, 0u);
    run.stop(SIGINT);
    EXPECT_EQ(run.wait(20), 0) << run.all();
}

// A phone the computer no longer knows is told so, and to pair again, by the
// proof and by a sending run; neither ends as a success.
TEST_F(PhoneFollows, AForgottenPhoneIsToldToPairAgain) {
    pair();
    desk_->forgetAll();
    const std::string frame = std::to_string(startReceiver());
    for (const auto& args : {phone({"--prove"}), sending(frame, {"--pictures", "pattern", "--size", "320x240",
                                                                 "--seconds", "60"})}) {
        ToolRun run(dir_, "forgotten", args);
        EXPECT_EQ(run.wait(60), 1) << run.all();
        EXPECT_NE(run.err().find("Test Computer at 127.0.0.1 no longer knows this phone. Pair again"), std::string::npos)
            << run.all();
    }
}

// Nothing listens on the frame port at first: the cause is said once, not
// per picture; once pictures are taken again the phone says so.
TEST_F(PhoneFollows, PictureErrorsAreToldByCauseOnceAndTheResume) {
    pair();
    const uint16_t port = test::freePort(SOCK_STREAM);
    ToolRun run(dir_, "send", sending(std::to_string(port), {"--pictures", "pattern", "--size", "320x240", "--fps", "20",
                                                             "--seconds", "120"}));
    const std::string refused = "pictures not taken: cannot connect to 127.0.0.1:" + std::to_string(port) +
                                ": Connection refused";
    ASSERT_TRUE(test::waitFor([&] { return run.err().find(refused) != std::string::npos; }, 30)) << run.all();
    startReceiver(port);
    ASSERT_TRUE(test::waitFor([&] { return run.out().find("pictures: taken again") != std::string::npos; }, 30))
        << run.all();
    const std::string err = run.err();
    EXPECT_EQ(err.find(refused), err.rfind(refused)) << "the same cause was said twice:\n" << err;
    run.stop(SIGINT);
    EXPECT_EQ(run.wait(20), 0) << run.all();
}

// A JPEG file goes out turned to the mount's shape and scaled by the
// computer's hint, at the size the phone prints; odd edges lose a pixel
// rather than gain one.
TEST_F(PhoneFollows, FilePicturesGoOutAtTheSizePrinted) {
    pair();
    const std::string frame = std::to_string(startReceiver());
    const fs::path file = picture("picture.jpg", 640, 480), odd = picture("odd.jpg", 641, 479);
    struct Case {
        const char* name;
        fs::path file;
        std::vector<std::string> args;
        int maxEdge;
        std::pair<int, int> size;
    } cases[] = {
        {"as it is", file, {}, 0, {640, 480}},
        {"turned upright", file, {"--mount", "pu"}, 0, {480, 640}},
        {"the computer's hint", file, {}, 320, {320, 240}},
        {"turned and hinted", file, {"--mount", "pd"}, 320, {240, 320}},
        {"odd edges", odd, {}, 0, {640, 478}},
        {"odd edges hinted", odd, {}, 320, {320, 238}},
        {"odd edges turned", odd, {"--mount", "pu"}, 0, {478, 640}},
    };
    for (const Case& c : cases) {
        maxEdge_ = c.maxEdge;
        const int64_t before = frames();
        std::vector<std::string> args{"--pictures", c.file.string(), "--fps", "20", "--frames", "4"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run(dir_, "file", sending(frame, args));
        EXPECT_EQ(run.wait(60), 0) << c.name << run.all();
        ASSERT_GE(frames(), before + 4) << c.name;
        const std::string size = std::to_string(c.size.first) + "x" + std::to_string(c.size.second);
        EXPECT_NE(run.out().rfind("size: " + size), std::string::npos) << c.name << run.out();
        std::lock_guard g(seen_->lock);
        EXPECT_EQ(seen_->lastSize, c.size) << c.name;
    }
}

// The computer's hint sizes each picture while it comes; a single camera
// gets none, and then nothing but the phone's own caps applies.
TEST_F(PhoneFollows, TheComputersHintSizesPicturesOnlyWhileItComes) {
    pair();
    const std::string frame = std::to_string(startReceiver());
    maxEdge_ = 320;
    ToolRun run(dir_, "send", sending(frame, {"--pictures", picture("picture.jpg", 640, 480).string(), "--fps", "20",
                                              "--seconds", "120"}));
    ASSERT_TRUE(test::waitFor([&] { return run.out().find("size: 320x240") != std::string::npos; }, 30)) << run.all();
    maxEdge_ = 0;
    auto after = [&](const std::string& line, const std::string& first) {
        const std::string out = run.out();
        return out.find(line, out.find(first)) != std::string::npos;
    };
    EXPECT_TRUE(test::waitFor([&] { return after("size: 640x480", "size: 320x240"); }, 30)) << run.all();
    run.stop(SIGINT);
    EXPECT_EQ(run.wait(20), 0) << run.all();
}

// A run that got nothing taken fails, and says what the computer answered:
// pictures no frame port took, and a picture too large, refused by its head
// while the phone was still sending its body.
TEST_F(PhoneFollows, ARunWithNothingTakenFailsWithTheComputersAnswer) {
    pair();
    ReceiverLimits small = ReceiverLimits::standard();
    small.maxBodyBytes = 64 * 1024;
    const std::string frame = std::to_string(startReceiver(0, small));
    // Full size already, so it goes out as it is: megabytes of noise, more
    // than the connection holds on its way.
    const fs::path large = picture("large.jpg", 1920, 1080, true, 100);
    ASSERT_GT(fs::file_size(large), 4u << 20);
    struct Case {
        const char* name;
        std::string framePort;
        fs::path file;
        std::string said;
    } cases[] = {
        {"no frame port", std::to_string(test::freePort(SOCK_STREAM)), picture("picture.jpg", 640, 480),
         "Connection refused"},
        {"too large", frame, large, "pictures not taken: the computer answered 413 Content Too Large"},
    };
    for (const Case& c : cases) {
        ToolRun run(dir_, "nothing", sending(c.framePort, {"--pictures", c.file.string(), "--fps", "10", "--frames", "3"}));
        EXPECT_EQ(run.wait(60), 1) << c.name << run.all();
        EXPECT_NE(run.err().find(c.said), std::string::npos) << c.name << run.all();
        EXPECT_NE(run.err().find("nothing was taken: the computer took none of the pictures"), std::string::npos)
            << c.name << run.all();
        EXPECT_NE(run.out().find("sent: 3 pictures (0 taken)"), std::string::npos) << c.name << run.all();
    }
}

// A command port that takes the connection and never answers: each
// heartbeat times out, which the phone says as such, and a run the computer
// never answered fails.
TEST_F(PhoneFollows, AHeartbeatThatTimesOutSaysSo) {
    pair();
    const SilentListener silent;
    ASSERT_FALSE(silent.port.empty());
    const std::string& port = silent.port;
    ToolRun run(dir_, "silent", sending(std::to_string(test::freePort(SOCK_STREAM)), {"--follow-mount", "--seconds", "8"},
                                       port));
    EXPECT_EQ(run.wait(60), 1) << run.all();
    EXPECT_NE(run.err().find("heartbeat not answered: no answer from 127.0.0.1:" + port + ": timed out"), std::string::npos)
        << run.all();
    EXPECT_NE(run.err().find("nothing was taken: the computer never answered"), std::string::npos) << run.all();
}

// A run of a few pictures ends with them, the sound sent meanwhile and
// mount following with it. Against a computer that does not answer it ends
// by itself and fails, whether nothing listens at its ports or something
// takes the connections and never answers.
TEST_F(PhoneFollows, AFewPicturesEndTheRunAndFailWhereTheComputerDoesNotAnswer) {
    pair();
    const std::string frame = std::to_string(startReceiver());
    const int sound = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string audio = boundOnLoopback(sound);
    ASSERT_FALSE(audio.empty());
    auto heard = [&] {
        int datagrams = 0;
        char b[2048];
        while (::recv(sound, b, sizeof b, MSG_DONTWAIT) > 0) ++datagrams;
        return datagrams;
    };
    const SilentListener silent;
    ASSERT_FALSE(silent.port.empty());
    const std::string& silentPort = silent.port;
    const std::string nobody = std::to_string(test::freePort(SOCK_STREAM));
    const std::vector<std::string> withSound{"--sound", "tone", "--audio-port", audio, "--follow-mount"};
    struct Case {
        const char* name;
        std::string command, frame;  // "": the test's own
        std::vector<std::string> more;
        std::string said;  // on standard error; none when it is done
    } cases[] = {
        {"a computer that answers", "", frame, {}, ""},
        {"a computer that answers, with sound", "", frame, withSound, ""},
        {"nothing listens", nobody, nobody, {}, "heartbeat not answered: "},
        {"nothing listens, with sound", nobody, nobody, withSound, "heartbeat not answered: "},
        {"a listener that never answers", silentPort, silentPort, {},
         "heartbeat not answered: no answer from 127.0.0.1:" + silentPort + ": timed out"},
        {"a listener that never answers, with sound", silentPort, silentPort, withSound,
         "heartbeat not answered: no answer from 127.0.0.1:" + silentPort + ": timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        heard();
        const int64_t before = frames();
        std::vector<std::string> args{"--pictures", "pattern", "--size", "320x240", "--fps", "10", "--frames", "10"};
        args.insert(args.end(), c.more.begin(), c.more.end());
        ToolRun run(dir_, "few", sending(c.frame, args, c.command));
        // Four heartbeats of at most 3 s each and the pauses between them.
        ASSERT_TRUE(run.wait(60).has_value()) << "still running" << run.all();
        const bool withSoundToo = !c.more.empty();
        if (c.said.empty()) {
            EXPECT_EQ(run.wait(), 0) << run.all();
            EXPECT_TRUE(test::waitFor([&] { return frames() >= before + 10; }, 30));
            EXPECT_NE(run.out().find("sent: 10 pictures (10 taken), "), std::string::npos) << run.all();
            EXPECT_EQ(run.out().find(" 0 sound pieces") == std::string::npos, withSoundToo) << run.all();
            EXPECT_EQ(heard() > 0, withSoundToo);
            continue;
        }
        EXPECT_EQ(run.wait(), 1) << run.all();
        EXPECT_NE(run.err().find(c.said), std::string::npos) << run.all();
        EXPECT_NE(run.err().find("nothing was taken: the computer never answered"), std::string::npos) << run.all();
        EXPECT_NE(run.out().find("sent: 0 pictures (0 taken)"), std::string::npos) << run.all();
    }
    ::close(sound);
}

// Every bad value is refused before anything is dialled: the computer
// showing its code is never asked to pair, nor spends a try on a code that
// cannot be right. Picture files are decoded whole first: one cut short, as
// an interrupted download leaves it, is named.
TEST_F(PhoneFollows, HelpAndBadValuesOnTheCommandLine) {
    const fs::path dir = dir_;
    ToolRun help(dir, "mirola-phone-help", {MIROLA_PHONE_PATH, "--help"});
    EXPECT_EQ(help.wait(), 0);
    EXPECT_NE(help.out().find("usage: mirola-phone"), std::string::npos);
    EXPECT_NE(help.out().find("Exit status: 0 done; 1 failed"), std::string::npos) << help.out();
    EXPECT_NE(help.out().find("ports given are kept in the state file"), std::string::npos) << help.out();
    EXPECT_NE(help.out().find("the sound of --sound\ngoes out meanwhile and ends with them"), std::string::npos) << help.out();
    EXPECT_TRUE(help.err().empty()) << help.err();
    std::ofstream(dir / "notes.wav") << "not sound";
    // A whole picture, the same cut short, and one that starts as a JPEG
    // and then holds garbage; a folder with a cut one among whole ones.
    fs::create_directories(dir / "made");
    const fs::path whole = picture("made/whole.jpg", 640, 480, true);
    const fs::path cut = dir / "made" / "cut.jpg", garbage = dir / "made" / "garbage.jpg", folder = dir / "pictures";
    fs::copy_file(whole, cut);
    fs::resize_file(cut, fs::file_size(whole) / 2);
    std::ofstream(garbage, std::ios::binary) << "\xFF\xD8\xFF\xE0" << std::string(4096, 'x');
    fs::create_directories(folder);
    fs::copy_file(whole, folder / "a.jpg");
    fs::copy_file(cut, folder / "b.jpg");
    fs::copy_file(whole, folder / "c.jpg");
    struct Case {
        std::vector<std::string> args;
        std::string said;
        std::string input = {};
    } cases[] = {
        {{"--mount", "foo"}, "--mount \"foo\""},
        {{"--size", "640"}, "--size \"640\""},
        {{"--size-choice", "huge"}, "--size-choice \"huge\""},
        {{"--fps", "0"}, "--fps \"0\""},
        {{"--frame-port", "70000"}, "--frame-port \"70000\""},
        {{"--sound", "tone:abc"}, "--sound \"tone:abc\": give tone, or tone:HZ"},
        // A pitch is a plain decimal number a person hears, said as it is taken.
        {{"--sound", "tone:19.9"}, "--sound \"tone:19.9\": give tone, or tone:HZ with HZ a decimal number from 20 to 20000"},
        {{"--sound", "tone:20001"}, "--sound \"tone:20001\": give tone, or tone:HZ with HZ a decimal number from 20"},
        {{"--sound", "tone:0x1F4"}, "--sound \"tone:0x1F4\": give tone, or tone:HZ with HZ a decimal number"},
        {{"--sound", "tone: 440"}, "--sound \"tone: 440\": give tone, or tone:HZ with HZ a decimal number"},
        {{"--sound", "tone:4.4e2"}, "--sound \"tone:4.4e2\": give tone, or tone:HZ with HZ a decimal number"},
        {{"--fps", "0x1E"}, "--fps \"0x1E\""},
        {{"--sound", "bogus"}, "--sound \"bogus\": cannot open it"},
        {{"--sound", (dir / "notes.wav").string()}, "--sound \"" + (dir / "notes.wav").string() + "\": not a WAV file"},
        {{"--pictures", "/nonexistent.jpg"}, "--pictures \"/nonexistent.jpg\": no JPEG picture there"},
        {{"--pictures", dir.string()}, "--pictures \"" + dir.string() + "\": no JPEG picture there"},
        {{"--pictures", cut.string()}, "--pictures \"" + cut.string() + "\": cannot be decoded"},
        {{"--pictures", garbage.string()}, "--pictures \"" + garbage.string() + "\": cannot be decoded"},
        {{"--pictures", folder.string()}, "--pictures \"" + folder.string() + "\": " + (folder / "b.jpg").string() +
                                              ": cannot be decoded"},
        {{"--frames", "3", "--sound", "tone"}, "--frames \"3\": it counts pictures: give --pictures too"},
        {{"--frobnicate"}, "\"--frobnicate\" is not an option"},
        {{"--state"}, "--state needs a value"},
        // Values that would read as the option left out, or as its default.
        {{"--pair", "-"}, "--pair \"-\": standard input holds no six-digit code", "\n"},
        {{"--pair", "12345"}, "--pair \"12345\": give the six-digit code"},
        {{"--pair", ""}, "--pair \"\": give the six-digit code"},
        {{"--sound", "tone:"}, "--sound \"tone:\": give tone, or tone:HZ"},
        {{"--sound", ""}, "--sound \"\": give tone, tone:HZ or a WAV file"},
        {{"--pictures", ""}, "--pictures \"\": give pattern"},
        {{"--state", ""}, "--state \"\": give the state file's path"},
        {{"--host", ""}, "--host \"\": give the computer's address"},
        {{"--host", "no such host!"}, "--host \"no such host!\": not an address"},
        {{"--name", " "}, "--name \" \": give the phone's name"},
        {{"--invite", ""}, "--invite \"\": give the invite link"},
        {{"--qr", ""}, "--qr \"\": give a picture of the QR code"},
        {{"--find-id", ""}, "--find-id \"\": give the computer's id"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{MIROLA_PHONE_PATH, "--state", (dir / "bad" / "phone.json").string(),
                                      "--host", "127.0.0.1", "--command-port", command_, "--pair", desk_->showCode()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ToolRun run(dir, "mirola-phone-bad", args, {}, c.input);
        EXPECT_EQ(run.wait(), 2) << c.said << run.all();
        EXPECT_NE(run.err().find(c.said), std::string::npos) << run.err();
    }
    EXPECT_EQ(desk_->pairedCount(), 0u);
    // No try was spent: the first wrong code still leaves four.
    ToolRun wrong(dir, "wrong", phone({"--host", "127.0.0.1", "--command-port", command_, "--pair", "111111"}));
    EXPECT_EQ(wrong.wait(), 1) << wrong.all();
    EXPECT_NE(wrong.err().find("That code isn\u2019t right. 4 tries left."), std::string::npos) << wrong.err();
}

// A picture that stops decoding while the phone sends (a file cut short
// since it was checked) takes its turn, so a run of a number of pictures
// still ends; it is said once and counted, and the others still go out.
TEST_F(PhoneFollows, APictureCutShortWhileSendingIsCountedAndSaid) {
    pair();
    const std::string frame = std::to_string(startReceiver());
    const fs::path folder = dir_ / "pictures";
    fs::create_directories(folder);
    fs::rename(picture("a.jpg", 640, 480), folder / "a.jpg");
    fs::rename(picture("b.jpg", 640, 480, true), folder / "b.jpg");
    constexpr int count = 100;
    ToolRun run(dir_, "send", sending(frame, {"--pictures", folder.string(), "--fps", "20", "--frames",
                                              std::to_string(count)}));
    ASSERT_TRUE(test::waitFor([&] { return frames() >= 2; }, 30)) << run.all();
    // The phone's own camera switch holds the pictures while the file is cut.
    run.signal(SIGUSR1);
    ASSERT_TRUE(test::waitFor([&] { return run.out().find("camera: off (this phone") != std::string::npos; }, 30))
        << run.all();
    fs::resize_file(folder / "b.jpg", fs::file_size(folder / "b.jpg") / 2);
    run.signal(SIGUSR1);
    ASSERT_EQ(run.wait(60), 0) << run.all();
    const std::string said = "picture not made: " + (folder / "b.jpg").string() + ": cannot be decoded";
    const std::string err = run.err();
    EXPECT_NE(err.find(said), std::string::npos) << err;
    EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once:\n" << err;
    // Every turn was a picture sent or one not made.
    int posted = 0, taken = 0, unmade = 0;
    const std::string out = run.out();
    const size_t at = out.find("sent: ");
    ASSERT_NE(at, std::string::npos) << out;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "sent: %d pictures (%d taken), %*d sound pieces; %d pictures could not be made",
                          &posted, &taken, &unmade),
              3)
        << out;
    EXPECT_EQ(posted + unmade, count) << out;
    EXPECT_EQ(taken, posted) << out;
    EXPECT_GT(unmade, 0) << out;
}

// An invite names only the command port, and nothing the computer answers
// names its picture and sound ports: the ports a run is given win and are
// kept for the runs after (a command port given to a paired phone too), a
// port nothing takes is said with the option that names the computer's own,
// and pairing with another computer drops the ones kept for this one.
TEST_F(PhoneFollows, PortsGivenAreKeptForTheRunsAfter) {
    pair();  // at a command port of its own, as an invite for a moved app names
    const std::string frame = std::to_string(startReceiver());
    const int sound = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const std::string audio = boundOnLoopback(sound);
    ASSERT_FALSE(audio.empty());
    auto heard = [&] {
        char b[2048];
        return ::recv(sound, b, sizeof b, MSG_DONTWAIT) > 0;
    };
    const std::string file = picture("picture.jpg", 320, 240).string();

    ToolRun given(dir_, "given", phone({"--frame-port", frame, "--audio-port", audio, "--pictures", file, "--frames", "3"}));
    EXPECT_EQ(given.wait(60), 0) << given.all();
    EXPECT_EQ(kept().value("framePort", 0), std::stoi(frame)) << kept();
    EXPECT_EQ(kept().value("audioPort", 0), std::stoi(audio)) << kept();
    // A later run without them: its pictures and sound get there.
    const int64_t before = frames();
    {
        ToolRun later(dir_, "later", phone({"--pictures", file, "--sound", "tone", "--fps", "20", "--seconds", "60"}));
        EXPECT_TRUE(test::waitFor([&] { return frames() >= before + 3; }, 30)) << later.all();
        EXPECT_TRUE(test::waitFor(heard, 30)) << later.all();
        later.stop(SIGINT);
        EXPECT_EQ(later.wait(20), 0) << later.all();
    }
    ::close(sound);

    // Given a command port, a paired phone dials it, and keeps it.
    auto movedBook = std::make_shared<CountingBook>();
    auto moved = commandServer(*desk_, movedBook);
    const std::string movedPort = std::to_string(moved->boundPort().value_or(0));
    ToolRun dialled(dir_, "dialled", phone({"--command-port", movedPort, "--follow-mount", "--seconds", "2"}));
    EXPECT_EQ(dialled.wait(60), 0) << dialled.all();
    EXPECT_GT(movedBook->beats, 0);
    EXPECT_EQ(kept().value("commandPort", 0), std::stoi(movedPort)) << kept();

    // Ports where nothing takes pictures or sound: the option is named unless
    // this run gave them.
    const std::string nowhere = std::to_string(test::freePort(SOCK_STREAM));
    const std::string silent = std::to_string(test::freePort(SOCK_DGRAM));
    for (const bool give : {true, false}) {
        std::vector<std::string> args{"--pictures", file, "--sound", "tone", "--fps", "20", "--seconds", "3"};
        if (give) args.insert(args.end(), {"--frame-port", nowhere, "--audio-port", silent});
        ToolRun run(dir_, "nowhere", phone(args));
        EXPECT_EQ(run.wait(60), 1) << run.all();
        const std::string err = run.err();
        EXPECT_NE(err.find("pictures not taken: cannot connect to 127.0.0.1:" + nowhere + ": Connection refused"),
                  std::string::npos)
            << err;
        EXPECT_NE(err.find("sound not taken: nothing takes sound at 127.0.0.1:" + silent), std::string::npos) << err;
        for (const auto& [port, option] : {std::pair{nowhere, "--frame-port"}, std::pair{silent, "--audio-port"}})
            EXPECT_EQ(err.find(port + " is the port kept from an earlier run; if the computer's is another, give it with " +
                               option + ", which is kept for later runs") != std::string::npos,
                      !give)
                << err;
    }

    // Another computer: the ports kept for the first are not its.
    Defaults otherDefaults(dir_ / "other" / "defaults.json");
    Keychain otherKeychain(dir_ / "other" / "keychain");
    PairingDesk other(otherDefaults, otherKeychain, clocks::camera(), [] { return std::string("246810"); });
    auto otherServer = commandServer(other, std::make_shared<CountingBook>());
    ToolRun repair(dir_, "repair", phone({"--host", "127.0.0.1", "--command-port",
                                          std::to_string(otherServer->boundPort().value_or(0)), "--pair", other.showCode()}));
    EXPECT_EQ(repair.wait(60), 0) << repair.all();
    EXPECT_FALSE(kept().contains("framePort")) << kept();
    EXPECT_FALSE(kept().contains("audioPort")) << kept();
    // Its pictures go to the standard port, said as such where nothing
    // takes them there (a Mirola of this machine may).
    const int probe = test::connectTo(8794);
    if (probe >= 0) ::close(probe);
    else {
        ToolRun standard(dir_, "standard", phone({"--pictures", file, "--frames", "2"}));
        EXPECT_EQ(standard.wait(60), 1) << standard.all();
        EXPECT_NE(standard.err().find("8794 is the standard port; if the computer's is another, give it with --frame-port"),
                  std::string::npos)
            << standard.err();
    }
    otherServer->shutdown();
    moved->shutdown();
}
