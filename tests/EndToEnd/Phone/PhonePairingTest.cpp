// mirola-phone against a real command server and pairing desk on loopback:
// pairing with the code shown, the words for a wrong code, the address
// proof, the token kept only in an owner-only file, and invites from a link
// or a QR picture (a link pasted with white space around it, and asked about
// on a terminal with its note).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CameraCore/Link/CommandServer.h"
#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Link/LocalAddress.h"
#include "CameraCore/Link/PairingDesk.h"
#include "CameraCore/Phone/ComputerWords.h"
#include "CameraCore/Phone/MicIntake.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Paths/Paths.h"
#include "tests/EndToEnd/Phone/OwnNetwork.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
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

// A run of the tool on a terminal of its own (a pseudo-terminal): all it
// wrote there, and `answer` typed once `prompt` shows. The exit code is none
// when it did not end within `seconds`.
struct TerminalRun {
    std::optional<int> status;
    std::string text;

    TerminalRun(std::vector<std::string> argv, const std::string& prompt, const std::string& answer, double seconds = 60) {
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
        const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&files, slave, fd);
        pid_t pid = -1;
        if (posix_spawn(&pid, a[0], &files, nullptr, a.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&files);
        ::close(slave);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        bool answered = false;
        while (pid > 0 && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            char chunk[512];
            if (::poll(&p, 1, 50) > 0) {
                const ssize_t n = ::read(master, chunk, sizeof chunk);
                if (n > 0) text.append(chunk, size_t(n));
            }
            if (!answered && text.find(prompt) != std::string::npos) {
                answered = ::write(master, answer.data(), answer.size()) == ssize_t(answer.size());
            }
            int st = 0;
            if (!status && ::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // What is left once it ended, up to the terminal's end.
            if (status && (::poll(&p, 1, 0) <= 0 || ::read(master, chunk, sizeof chunk) <= 0)) break;
        }
        if (pid > 0 && !status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        ::close(master);
    }
};

class PhonePairing : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-phone-pair-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::setenv("MIROLA_HOME", tmpl, 1);
        defaults_ = std::make_unique<Defaults>(paths::configDir() / "defaults.json");
        keychain_ = std::make_unique<Keychain>(paths::dataDir() / "keychain");
        desk_ = std::make_unique<PairingDesk>(*defaults_, *keychain_, clocks::camera(), [] { return std::string("482913"); });
    }
    void TearDown() override {
        if (server_) server_->shutdown();
        server_.reset();
        ::unsetenv("MIROLA_HOME");
        fs::remove_all(dir_);
    }
    uint16_t startServer(bool loopbackOnly) {
        CommandServer::Setup setup;
        setup.desk = desk_.get();
        setup.advert = std::make_shared<NoAdvert>();
        setup.loopbackOnly = loopbackOnly;
        setup.timing.closeAfterReply = 0.05;
        setup.services.macName = [] { return std::string("Test Mac"); };
        server_ = CommandServer::create(std::move(setup));
        server_->start(0);
        EXPECT_TRUE(test::waitFor([&] { return server_->boundPort().has_value(); }));
        return server_->boundPort().value_or(0);
    }
    std::vector<std::string> phone(std::vector<std::string> args) {
        args.insert(args.begin(), {MIROLA_PHONE_PATH, "--state", (dir_ / "phone" / "phone.json").string()});
        return args;
    }

    fs::path dir_;
    std::unique_ptr<Defaults> defaults_;
    std::unique_ptr<Keychain> keychain_;
    std::unique_ptr<PairingDesk> desk_;
    std::shared_ptr<CommandServer> server_;
};

}  // namespace

TEST_F(PhonePairing, PairsWithTheShownCodeProvesAndKeepsTheTokenOwnerOnly) {
    const uint16_t port = startServer(true);
    const std::string portText = std::to_string(port);

    // No code shown yet (the panel closed): a typed code names no kind of
    // computer, and Mirola's place on a desktop.
    ToolRun early(dir_, "early", phone({"--host", "127.0.0.1", "--command-port", portText, "--pair", "-"}), {},
                  "482913\n");
    ASSERT_EQ(early.wait(), 1) << early.all();
    EXPECT_NE(early.err().find("Open Mirola on your computer so it shows the code, then try again. It\u2019s in the "
                               "tray."),
              std::string::npos)
        << early.err();
    const std::string code = desk_->showCode();

    // A wrong code first: the phone's words, nothing kept.
    ToolRun wrong(dir_, "wrong", phone({"--host", "127.0.0.1", "--command-port", portText, "--pair", "-"}), {},
                  "111111\n");
    ASSERT_EQ(wrong.wait(), 1) << wrong.all();
    EXPECT_NE(wrong.err().find("That code isn\u2019t right. 4 tries left."), std::string::npos) << wrong.err();
    EXPECT_EQ(desk_->pairedCount(), 0u);

    // The code travels on standard input, never in argv.
    ToolRun run(dir_, "pair",
                phone({"--host", "127.0.0.1", "--command-port", portText, "--pair", "-", "--name", "Bench Phone"}),
                {}, code + "\n");
    ASSERT_EQ(run.wait(), 0) << run.all();
    EXPECT_NE(run.out().find("paired: Test Mac"), std::string::npos) << run.out();
    EXPECT_NE(run.out().find("proved: Test Mac at 127.0.0.1"), std::string::npos) << run.out();
    EXPECT_EQ(desk_->pairedCount(), 1u);

    const fs::path state = dir_ / "phone" / "phone.json";
    struct stat st{};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(state);
    const auto saved = nlohmann::json::parse(in);
    const std::string token = saved.at("token").get<std::string>();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(run.all().find(token), std::string::npos) << "the token reached the output";

    // A later run proves again from the kept state alone.
    ToolRun again(dir_, "prove", phone({"--prove"}));
    ASSERT_EQ(again.wait(), 0) << again.all();
    EXPECT_NE(again.out().find("proved: Test Mac"), std::string::npos);

    // A state file others may read is refused, not used.
    ::chmod(state.c_str(), 0644);
    ToolRun open(dir_, "open", phone({"--prove"}));
    ASSERT_EQ(open.wait(), 1);
    EXPECT_NE(open.err().find("owner-only"), std::string::npos) << open.err();
}

TEST_F(PhonePairing, InviteLinkAndQRPictureLeadToPairing) {
    const auto addresses = LocalAddress::currentInviteAddresses();
    if (addresses.empty()) GTEST_SKIP() << "this machine has no private address for an invite";
    // The invite names this machine's own private address: the traffic never
    // leaves the host.
    const uint16_t port = startServer(false);
    const std::string portText = std::to_string(port);
    auto invite = HostInvite::forComputer("Desk Mac", desk_->macID(), desk_->showCode(), {addresses.front()});
    ASSERT_TRUE(invite);
    invite->port = port;

    // A link asks first: off a terminal only --yes answers.
    ToolRun unasked(dir_, "unasked", phone({"--invite", invite->url(), "--command-port", portText}));
    ASSERT_EQ(unasked.wait(), 1) << unasked.all();
    EXPECT_NE(unasked.err().find("pairing through a link needs a yes"), std::string::npos) << unasked.err();
    EXPECT_EQ(desk_->pairedCount(), 0u);
    ToolRun link(dir_, "link", phone({"--invite", invite->url(), "--command-port", portText, "--yes"}));
    ASSERT_EQ(link.wait(), 0) << link.all();
    EXPECT_NE(link.out().find("paired: "), std::string::npos) << link.out();

    // The QR picture as the pairing panel shows it, read with zbar.
    const fs::path png = dir_ / "invite.png";
    invite->code = desk_->showCode();
    ToolRun encode(dir_, "qrencode", {"/usr/bin/qrencode", "-l", "L", "-o", png.string(), invite->url()});
    if (encode.wait() != 0) GTEST_SKIP() << "qrencode is not installed";
    // A port given that the invite does not name is refused, with the port it names.
    const std::string otherPort = std::to_string(port == 65535 ? port - 1 : port + 1);
    ToolRun elsewhere(dir_, "qr-elsewhere", phone({"--qr", png.string(), "--command-port", otherPort}));
    ASSERT_EQ(elsewhere.wait(), 1) << elsewhere.all();
    EXPECT_NE(elsewhere.err().find("give --command-port " + portText), std::string::npos) << elsewhere.err();
    // A code that changed since the picture was taken: the words name no
    // kind of computer, as this desktop's invite names none.
    HostInvite stale = *invite;
    stale.code = "111111";
    ASSERT_NE(stale.code, desk_->showCode());
    ToolRun encodeStale(dir_, "qrencode-stale",
                        {"/usr/bin/qrencode", "-l", "L", "-o", (dir_ / "stale.png").string(), stale.url()});
    ASSERT_EQ(encodeStale.wait(), 0);
    ToolRun changed(dir_, "qr-changed", phone({"--qr", (dir_ / "stale.png").string()}));
    ASSERT_EQ(changed.wait(), 1) << changed.all();
    EXPECT_NE(changed.err().find("That code has changed. Scan the new one on your computer."), std::string::npos)
        << changed.err();
    // Without one, the port the invite names (not the standard one) is dialled.
    ToolRun scanned(dir_, "qr", phone({"--qr", png.string()}));
    ASSERT_EQ(scanned.wait(), 0) << scanned.all();
    EXPECT_NE(scanned.out().find("paired: "), std::string::npos) << scanned.out();
    EXPECT_EQ(scanned.out().find("Pair with"), std::string::npos) << "a scanned code needs no question";

    // A picture without an invite gives the phone's words.
    ToolRun other(dir_, "qrencode-other", {"/usr/bin/qrencode", "-o", (dir_ / "web.png").string(), "https://example.com"});
    ASSERT_EQ(other.wait(), 0);
    ToolRun web(dir_, "web", phone({"--qr", (dir_ / "web.png").string()}));
    ASSERT_EQ(web.wait(), 1);
    EXPECT_NE(web.err().find("That isn\u2019t a Mirola code."), std::string::npos) << web.err();
}

TEST_F(PhonePairing, ClockedSoundReachesAPhoneSideIntake) {
    const uint16_t port = startServer(true);
    ToolRun pair(dir_, "pair", phone({"--host", "127.0.0.1", "--command-port", std::to_string(port), "--pair", "-"}), {},
                 desk_->showCode() + "\n");
    ASSERT_EQ(pair.wait(), 0) << pair.all();
    std::ifstream in(dir_ / "phone" / "phone.json");
    const auto token = PairingToken::fromHex(nlohmann::json::parse(in).at("token").get<std::string>());
    ASSERT_TRUE(token);

    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    // Sends until the test has its 50 pieces (half a second's worth): a
    // starved or sanitized phone makes fewer than 100 a second.
    ToolRun send(dir_, "send", phone({"--sound", "tone:1000", "--clocked", "--seconds", "30", "--audio-port",
                                       std::to_string(ntohs(a.sin_port))}));
    MicIntake intake(true);
    auto lookup = [&](std::span<const uint8_t> t) -> std::optional<std::string> {
        if (t.size() == 32 && std::equal(t.begin(), t.end(), token->bytes().begin())) return "cli-phone";
        return std::nullopt;
    };
    std::vector<MicPacket> packets;
    std::vector<uint8_t> buf(4096);
    while (packets.size() < 50) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        if (auto p = intake.accept(std::span<const uint8_t>(buf.data(), size_t(n)), 1000, lookup)) packets.push_back(*p);
    }
    ::close(fd);
    ASSERT_EQ(packets.size(), 50u) << send.all();
    for (size_t i = 1; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].session, packets[0].session);
        EXPECT_EQ(packets[i].seq, packets[i - 1].seq + 1);
        EXPECT_EQ(packets[i].samples.size(), 480u);
        // Stamped 10 ms apart on the phone's clock.
        EXPECT_NEAR(double(*packets[i].captureMicros - *packets[i - 1].captureMicros), 10'000, 1);
    }
    EXPECT_TRUE(intake.hostTime("cli-phone", *packets.back().captureMicros));
    send.stop(SIGINT);
    EXPECT_EQ(send.wait(20), 0) << send.all();
}

// A link as a message gives it, with white space around it, pairs; without
// --yes, on a terminal, the phone asks first and shows the link's note with
// its question.
TEST_F(PhonePairing, ALinkIsTrimmedAndAskedAboutWithItsNote) {
    auto addresses = LocalAddress::currentInviteAddresses();
    if (addresses.empty()) {
        if (const std::string why = phonetest::ownNetwork(dir_); !why.empty()) GTEST_SKIP() << why;
        addresses = LocalAddress::currentInviteAddresses();
    }
    ASSERT_FALSE(addresses.empty());
    const uint16_t port = startServer(false);
    const std::string portText = std::to_string(port);
    auto link = [&] {
        auto invite = HostInvite::forComputer("Desk Mac", desk_->macID(), desk_->showCode(), {addresses.front()});
        invite->port = port;
        return invite->url();
    };
    for (const std::string pad : {" ", "\u00A0", "\n", "\t\u3000\r\n"}) {
        ToolRun run(dir_, "padded", phone({"--invite", pad + link() + pad, "--command-port", portText, "--yes"}));
        EXPECT_EQ(run.wait(), 0) << run.all();
        EXPECT_NE(run.out().find("paired: Test Mac"), std::string::npos) << run.all();
    }

    TerminalRun asked(phone({"--invite", link(), "--command-port", portText}), "[y/N] ", "y\n");
    EXPECT_EQ(asked.status, 0) << asked.text;
    const std::string note = ComputerWords::linkNote(std::nullopt);
    EXPECT_EQ(note.find("Mac"), std::string::npos) << note;
    const std::string question = ComputerWords::pairWith("Desk Mac") + " [y/N] ";
    EXPECT_NE(asked.text.find(note + "\r\n" + question), std::string::npos) << asked.text;
    EXPECT_NE(asked.text.find("paired: Test Mac"), std::string::npos) << asked.text;
    EXPECT_EQ(desk_->pairedCount(), 1u);
}
