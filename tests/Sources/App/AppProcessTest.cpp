// The mirola executable as a real child process: its command line, and the
// host's start-up and shutdown on test ports in a temp MIROLA_HOME.
#include <fcntl.h>
#include <pwd.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/MediaIO/CameraBus.h"
#include "Platform/Process/ProcessIdentity.h"
#include "Sources/AppCore/CommandLine.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/HungBus.h"
#include "tests/Support/RealTime.h"
#include "tests/Support/SocketHelpers.h"
#include "tests/Support/WaitFor.h"
#include "tools/CameraClient/CameraClient.h"

namespace {
namespace fs = std::filesystem;
using mirola::test::connectTo;
using mirola::test::freePort;
using mirola::test::loopback;
using Clock = std::chrono::steady_clock;

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Home {
    fs::path dir = fs::temp_directory_path() / ("mirola-app-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    Home() { fs::create_directories(dir); }
    ~Home() { fs::remove_all(dir); }
};

// One run of the app with stdout and stderr in files.
class App {
public:
    App(const Home& home, std::vector<std::string> args, std::vector<std::string> env, std::string tag = "run",
        std::string program = MIROLA_APP)
        : out_(home.dir / (tag + ".out")), err_(home.dir / (tag + ".err")) {
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> envp{"MIROLA_HOME=" + home.dir.string(), "MIROLA_LOG_SYSLOG=0", "HOME=" + home.dir.string()};
        for (const char* keep : {"PATH", "XDG_RUNTIME_DIR", "PULSE_SERVER"}) {
            if (const char* v = getenv(keep)) envp.push_back(std::string(keep) + "=" + v);
        }
        envp.insert(envp.end(), env.begin(), env.end());
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        for (auto& s : envp) e.push_back(s.data());
        a.push_back(nullptr);
        e.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&files, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Only the standard streams: whatever else the app holds, it opened.
        posix_spawn_file_actions_addclosefrom_np(&files, 3);
        EXPECT_EQ(posix_spawn(&pid_, argv[0].c_str(), &files, nullptr, a.data(), e.data()), 0);
        posix_spawn_file_actions_destroy(&files);
    }
    ~App() {
        if (pid_ > 0 && !status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t pid() const { return pid_; }
    std::string out() const { return read(out_); }
    std::string err() const { return read(err_); }
    // The exit status, waiting at most `seconds`; none when it still runs.
    std::optional<int> wait(double seconds = 20) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (!status_) {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (Clock::now() > end) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return status_;
    }
    // Waits until stderr holds text (or the app ended).
    bool waitForLine(std::string_view text, double seconds = 20) {
        auto end = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < end) {
            if (err().find(text) != std::string::npos) return true;
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return err().find(text) != std::string::npos;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    fs::path out_, err_;
    pid_t pid_ = 0;
    std::optional<int> status_;
};

// What the host writes into its lock file: its pid and start time.
std::string lockLine(pid_t pid) {
    return std::to_string(pid) + " " + std::to_string(mirola::process::startTimeOf(pid).value_or(0)) + "\n";
}

bool tcpConnects(uint16_t port) {
    const int fd = connectTo(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

// The first line of the answer to one request.
std::string answerLine(uint16_t port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) return {};
    std::string got;
    if (::write(fd, request.data(), request.size()) > 0) {
        char buf[512];
        ssize_t n = 0;
        while (got.find("\r\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) got.append(buf, size_t(n));
    }
    close(fd);
    return got.substr(0, got.find("\r\n"));
}

bool udpTaken(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool taken = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == EADDRINUSE;
    close(fd);
    return taken;
}

// The pid of the camera extension the app started, from its record; 0 when none yet.
pid_t extensionPid(const fs::path& record) {
    const std::string text = read(record);
    const auto at = text.find("\"pid\":");
    return at == std::string::npos ? 0 : std::stoi(text.substr(at + 6));
}

// Kills the extension named in the record when a test ends, however it ends.
struct KillExtension {
    fs::path record;
    ~KillExtension() {
        if (const pid_t pid = extensionPid(record); pid > 0) kill(pid, SIGKILL);
    }
};

TEST(AppProcess, CommandLineOptionsDoTheirOneJobAndExit) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // exact, or a prefix when it ends in "*"
        std::string err;  // a part of stderr
    };
    Home home;
    const Case cases[] = {
        {{"--status"}, 0, "{\n  \"active\": false,*", ""},
        {{"--list", "--status"}, 0, "{\n  \"active\": false,*", ""},
        {{"--list"}, 0, "cameras:\n*", ""},
        {{"--mic", "No Such Mic"}, 2, "", "no input device matching 'No Such Mic'\n"},
        {{"--camera", "No Such Camera"}, 2, "", "no camera matching 'No Such Camera'\n"},
        {{"--use"}, 1, "failed\n", ""},  // no app running: no "Mirola Mic" to switch to
        {{"--revert"}, 0, "nothing to restore\n", ""},
        {{"--login"}, 0, "on\n", ""},
        {{"--login", "Off"}, 0, "on\n", ""},
        {{"--login", "off"}, 0, "off\n", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        App app(home, c.args, {}, "cli" + std::to_string(n++));
        ASSERT_EQ(app.wait(), c.status) << c.args[0];
        if (c.out.ends_with("*")) {
            EXPECT_TRUE(app.out().starts_with(c.out.substr(0, c.out.size() - 1))) << app.out();
            if (c.out == "cameras:\n*") {
                EXPECT_NE(app.out().find("\nmics:\n"), std::string::npos) << app.out();
            }
        } else {
            EXPECT_EQ(app.out(), c.out) << c.args[0];
        }
        EXPECT_NE(app.err().find(c.err), std::string::npos) << app.err();
        if (c.args[0] == "--login") {
            EXPECT_EQ(fs::exists(home.dir / "config/autostart/mirola.desktop"), c.out == "on\n");
        }
    }
    // No option starts a service or takes the host lock.
    EXPECT_FALSE(fs::exists(home.dir / "data" / "host.lock"));
    EXPECT_FALSE(fs::exists(home.dir / "runtime" / "orvanex_audio.shm"));

    App help(home, {"--help"}, {}, "help");
    App h(home, {"-h"}, {}, "h");
    EXPECT_EQ(help.wait(), 0);
    EXPECT_EQ(h.wait(), 0);
    EXPECT_EQ(help.out(), std::string(mirola::CommandLine::usage()) + "\n");
    EXPECT_EQ(help.out(), h.out());
}

TEST(AppProcess, HostStartsServicesInOrderOnTestPortsAndLeavesOnSignal) {
    struct Case {
        const char* name;
        std::vector<std::string> env;
        int signal;
    };
    const Case cases[] = {
        {"headless", {}, SIGTERM},
        {"offscreen Qt", {"QT_QPA_PLATFORM=offscreen"}, SIGTERM},
        {"headless, interrupted", {}, SIGINT},
        {"a display that does not answer", {"DISPLAY=:97"}, SIGTERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        uint16_t frame = freePort(SOCK_STREAM), mic = freePort(SOCK_DGRAM), command = freePort(SOCK_STREAM);
        std::vector<std::string> env{"MIROLA_FRAME_PORT=" + std::to_string(frame), "MIROLA_MIC_PORT=" + std::to_string(mic),
                                     "MIROLA_COMMAND_PORT=" + std::to_string(command)};
        env.insert(env.end(), c.env.begin(), c.env.end());
        // "--mic" with no value is no option: the app starts.
        App host(home, {"--mic"}, env, "host");
        ASSERT_TRUE(host.waitForLine("Orvanex camera: found 0 extension records: not-installed")) << host.err();
        std::string log = host.err();
        size_t at = 0;
        for (const std::string& step : std::vector<std::string>{"camera pipeline started, frame port :" + std::to_string(frame),
                                 std::string("the status item is unavailable"), std::string("link manager"),
                                 "command server starting on :" + std::to_string(command), std::string("Vantry model polling"),
                                 "microphone hub starting on :" + std::to_string(mic), std::string("cable bridge"),
                                 std::string("call-app watcher"), std::string("Orvanex camera: found")}) {
            size_t found = log.find(step, at);
            ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
            at = found;
        }
        EXPECT_TRUE(host.waitForLine("Mirola audio: listening on :" + std::to_string(mic)));
        EXPECT_TRUE(host.waitForLine("Mirola command server on :" + std::to_string(command)));
        // The frame port comes up on the pipeline's own queue.
        for (int i = 0; i < 500 && !tcpConnects(frame); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_TRUE(tcpConnects(frame));
        // Both servers answer, and neither takes an unpaired sender.
        EXPECT_EQ(answerLine(command, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 401");
        EXPECT_EQ(answerLine(frame, "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 401");
        EXPECT_TRUE(udpTaken(mic));
        EXPECT_EQ(read(home.dir / "data" / "host.lock"), lockLine(host.pid()));
        struct stat st {};
        ASSERT_EQ(stat((home.dir / "runtime" / "orvanex_audio.shm").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // A build-tree copy is not in the installed location: setup at step 2, no activation.
        EXPECT_TRUE(host.waitForLine("setup window (step 2)"));

        // A second copy brings the first forward and leaves without serving.
        App second(home, {}, env, "second");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_NE(second.err().find("Mirola already runs (pid " + std::to_string(host.pid()) + ")"), std::string::npos)
            << second.err();
        EXPECT_EQ(second.err().find("camera pipeline"), std::string::npos);
        EXPECT_TRUE(host.waitForLine("another copy was started"));

        kill(host.pid(), c.signal);
        auto sent = Clock::now();
        // No take runs: out at once, and by 3 s from the signal whatever happens.
        ASSERT_EQ(host.wait(10), 0) << host.err();
        EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 5.0);
        EXPECT_FALSE(tcpConnects(frame));
        EXPECT_FALSE(tcpConnects(command));

        // The lock went with the process: a new host starts.
        App next(home, {}, env, "next");
        EXPECT_TRUE(next.waitForLine("microphone hub starting"));
        kill(next.pid(), SIGTERM);
        EXPECT_EQ(next.wait(10), 0);
    }
}

struct TestPorts {
    uint16_t frame = freePort(SOCK_STREAM), mic = freePort(SOCK_DGRAM), command = freePort(SOCK_STREAM);
    std::vector<std::string> env() const {
        return {"MIROLA_FRAME_PORT=" + std::to_string(frame), "MIROLA_MIC_PORT=" + std::to_string(mic),
                "MIROLA_COMMAND_PORT=" + std::to_string(command)};
    }
};

// Phones are served: the command server and the hub answer, soon after the
// launch. Without bounds a hung bus held the start for good; what is
// allowed here is a loaded machine's start.
void servesPhones(App& app, const TestPorts& ports, Clock::time_point launched) {
    ASSERT_TRUE(app.waitForLine("Mirola command server on :" + std::to_string(ports.command), 60)) << app.err();
    ASSERT_TRUE(app.waitForLine("Mirola audio: listening on :" + std::to_string(ports.mic), 60)) << app.err();
    EXPECT_EQ(answerLine(ports.command, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 401");
    EXPECT_TRUE(udpTaken(ports.mic));
    std::cerr << "served " << std::chrono::duration<double>(Clock::now() - launched).count() << " s after the launch\n";
}

// A system bus that takes connections and never answers, as a hung
// dbus-daemon does. The app runs as a desktop user, so its sound threads
// ask RealtimeKit over that bus, and its advert needs the bus too: phones
// are served all the same, the log says what did not answer, and a signal
// ends the app as ever.
TEST(AppProcess, AHungSystemBusKeepsNoPhoneWaiting) {
    if (geteuid() != 0) GTEST_SKIP() << "runs the app as another user, which needs root";
    mirola::test::HungBus bus;
    ASSERT_FALSE(bus.address().empty());
    Home home;
    const struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(chown(home.dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const TestPorts ports;
    std::vector<std::string> env = ports.env();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bus.address());
    const std::vector<std::string> asDesktopUser{"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--",
                                                 "/usr/bin/prlimit", "--rtprio=0:0", MIROLA_APP};
    const auto launched = Clock::now();
    App app(home, asDesktopUser, env, "hung", "/usr/bin/setpriv");
    servesPhones(app, ports, launched);

    const std::string cause = "the system bus took the connection but did not answer within 1 s";
    EXPECT_TRUE(app.waitForLine("sound threads run at normal priority for now, so a busy computer may make the sound "
                                "skip: " + cause))
        << app.err();
    EXPECT_TRUE(app.waitForLine("not advertised on the network (" + cause + ")")) << app.err();

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(10), 0) << app.err();
}

// The same of the session bus, on a display: Qt's screen-reader bridge and
// the tray icon would wait on it for good as the app's loop starts.
TEST(AppProcess, AHungSessionBusKeepsNoPhoneWaitingOnADisplay) {
#if !defined(MIROLA_XVFB)
    GTEST_SKIP() << "Xvfb is not installed";
#else
    mirola::test::HungBus bus;
    ASSERT_FALSE(bus.address().empty());
    mirola::test::ChildProcess xvfb({MIROLA_XVFB, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                                    mirola::test::ChildProcess::Talk{});
    const std::string display = ":" + xvfb.readLine();
    ASSERT_GT(display.size(), 1u);
    Home home;
    const TestPorts ports;
    std::vector<std::string> env = ports.env();
    env.insert(env.end(), {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
    const auto launched = Clock::now();
    App app(home, {}, env, "hung-session");
    servesPhones(app, ports, launched);
    EXPECT_TRUE(app.waitForLine("Mirola: the session bus took the connection but did not answer within 1 s; this run "
                                "goes on without it"))
        << app.err();

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(10), 0) << app.err();
#endif
}

// A copy of the app in an install prefix of the home, and the environment
// entries that make it the installed one with `extension` to install.
struct InstalledCopy {
    fs::path prefix, program;
    std::vector<std::string> env;
    InstalledCopy(const Home& home, const std::string& extension)
        : prefix(home.dir / "prefix"), program(prefix / "bin" / "mirola") {
        fs::create_directories(prefix / "bin");
        fs::copy_file(MIROLA_APP, program);
        env = {"MIROLA_INSTALL_PREFIX=" + prefix.string(), "MIROLA_CAMERA_EXECUTABLE=" + extension};
    }
};

TEST(AppProcess, InstalledCopyTakesOverFromAStrayOneAndInstallsTheExtensionOnFirstRun) {
    Home home;
    const InstalledCopy installedCopy(home, EXTENSION_STAND_IN);
    std::vector<std::string> env{"MIROLA_FRAME_PORT=0", "MIROLA_MIC_PORT=0", "MIROLA_COMMAND_PORT=0"};
    env.insert(env.end(), installedCopy.env.begin(), installedCopy.env.end());
    fs::path record = home.dir / "data" / "camera-extension.json";
    KillExtension cleanup{record};

    App stray(home, {}, env, "stray");  // the build tree's copy
    ASSERT_TRUE(stray.waitForLine("setup window (step 2)")) << stray.err();

    std::string copy = installedCopy.program.string();
    const auto launched = Clock::now();
    App installed(home, {}, env, "installed", copy);
    ASSERT_TRUE(installed.waitForLine("Orvanex camera: found")) << installed.err();
    // What a start costs this machine as it is now (load, sanitizers).
    const double startSeconds = std::chrono::duration<double>(Clock::now() - launched).count();
    EXPECT_NE(installed.err().find("Orvanex: asking the copy at " + std::string(MIROLA_APP) + " to quit"), std::string::npos);
    EXPECT_EQ(stray.wait(10), 0);
    EXPECT_EQ(read(home.dir / "data" / "host.lock"), lockLine(installed.pid()));

    // First run from the installed location: setup at step 3, and the
    // extension is installed and started 1.5 s after launch.
    EXPECT_TRUE(installed.waitForLine("setup window (step 3)"));
    ASSERT_TRUE(installed.waitForLine("Mirola extension: started " + std::string(EXTENSION_STAND_IN))) << installed.err();
    EXPECT_NE(read(home.dir / "config" / "defaults.json").find("\"onboarded\": true"), std::string::npos);
    EXPECT_NE(read(record).find("\"enabled\":true"), std::string::npos);

    // Another installed copy asks nobody to quit: it brings the host forward.
    App again(home, {}, env, "again", copy);
    // Its start and the host's answer both wait for a share of a loaded
    // machine; what counts is that it leaves, and with success.
    EXPECT_EQ(again.wait(std::max(30.0, 3 * startSeconds)), 0) << "a start took " << startSeconds << " s";
    EXPECT_EQ(again.err().find("to quit"), std::string::npos) << again.err();
    EXPECT_NE(again.err().find("Mirola already runs"), std::string::npos) << again.err();

    kill(installed.pid(), SIGTERM);
    EXPECT_EQ(installed.wait(10), 0);
}

// Another build over a program, as an install puts it: a new file in its
// place, so a process running the old one keeps it and the kernel reads its
// program as "PATH (deleted)".
void installAnotherBuild(const fs::path& program) {
    const fs::path next = program.string() + ".next";
    fs::copy_file(program, next);
    std::ofstream(next, std::ios::app) << "another build";
    fs::rename(next, program);
}

// An update replaced the running app's program: a second start of the
// installed copy still knows it. The installed app is brought to the front
// (a desktop without a tray opens its panel) and the start leaves; a copy
// from elsewhere is asked to quit and the installed one takes over.
TEST(AppProcess, ASecondStartFindsTheRunningAppAfterAnUpdateReplacedItsProgram) {
    for (const bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "the installed copy runs" : "a copy from elsewhere runs");
        Home home;
        const InstalledCopy copy(home, EXTENSION_STAND_IN);
        KillExtension cleanup{home.dir / "data" / "camera-extension.json"};
        fs::path running = copy.program;
        if (!installed) {
            running = home.dir / "build" / "mirola";
            fs::create_directories(running.parent_path());
            fs::copy_file(MIROLA_APP, running);
        }
        const TestPorts ports;
        std::vector<std::string> env = ports.env();
        env.insert(env.end(), copy.env.begin(), copy.env.end());
        App first(home, {}, env, "first", running.string());
        ASSERT_TRUE(first.waitForLine("Orvanex camera: found", 60)) << first.err();

        installAnotherBuild(running);
        ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(first.pid()) + "/exe"), running.string() + " (deleted)");
        App second(home, {}, env, "second", copy.program.string());
        if (installed) {
            EXPECT_EQ(second.wait(60), 0) << second.err();
            EXPECT_NE(second.err().find("Mirola already runs (pid " + std::to_string(first.pid()) + "); bringing it to the front"),
                      std::string::npos)
                << second.err();
            EXPECT_TRUE(first.waitForLine("another copy was started; bringing this one to the front")) << first.err();
            kill(first.pid(), SIGTERM);
            EXPECT_EQ(first.wait(10), 0) << first.err();
        } else {
            EXPECT_EQ(first.wait(60), 0) << first.err();
            EXPECT_TRUE(second.waitForLine("Orvanex camera: found", 60)) << second.err();
            EXPECT_NE(second.err().find("Orvanex: asking the copy at " + running.string() + " to quit"), std::string::npos)
                << second.err();
            EXPECT_EQ(read(home.dir / "data" / "host.lock"), lockLine(second.pid()));
            kill(second.pid(), SIGTERM);
            EXPECT_EQ(second.wait(10), 0) << second.err();
        }
    }
}

// `./run` installs into ~/.local without root: a copy there is the installed
// one with no prefix given, so its first start installs the extension.
TEST(AppProcess, ACopyInTheUsersLocalBinIsInstalled) {
    Home home;
    fs::path bin = home.dir / ".local" / "bin";
    fs::create_directories(bin);
    fs::copy_file(MIROLA_APP, bin / "mirola");
    std::vector<std::string> env{"MIROLA_FRAME_PORT=0", "MIROLA_MIC_PORT=0", "MIROLA_COMMAND_PORT=0",
                                 std::string("MIROLA_CAMERA_EXECUTABLE=") + EXTENSION_STAND_IN};
    fs::path record = home.dir / "data" / "camera-extension.json";
    KillExtension cleanup{record};

    App app(home, {}, env, "local", (bin / "mirola").string());
    EXPECT_TRUE(app.waitForLine("setup window (step 3)")) << app.err();
    ASSERT_TRUE(app.waitForLine("Mirola extension: started " + std::string(EXTENSION_STAND_IN))) << app.err();
    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(10), 0);
}

// Whether "Mirola Camera" is on the camera bus of a MIROLA_HOME, as a call app
// would find it.
bool cameraServed(const fs::path& home) {
    mirola::CameraClient client = mirola::CameraClient::connect(home / "runtime" / mirola::mediaio::CameraBus::socketName);
    for (const auto& camera : client.cameras())
        if (camera.name == "Mirola Camera") return true;
    return false;
}

// The extension the app installed is watched: killed, it is started again at
// once and serves the cameras again.
TEST(AppProcess, AKilledCameraExtensionServesTheCamerasAgainAtOnce) {
    Home home;
    const InstalledCopy copy(home, MIROLA_CAMERA_EXTENSION);
    std::vector<std::string> env{"MIROLA_FRAME_PORT=0", "MIROLA_MIC_PORT=0", "MIROLA_COMMAND_PORT=0"};
    env.insert(env.end(), copy.env.begin(), copy.env.end());
    fs::path record = home.dir / "data" / "camera-extension.json";
    KillExtension cleanup{record};

    App app(home, {}, env, "installed", copy.program.string());
    ASSERT_TRUE(app.waitForLine("Mirola extension: started " + std::string(MIROLA_CAMERA_EXTENSION), 60)) << app.err();
    // What starting the extension costs this machine as it is now.
    auto started = Clock::now();
    ASSERT_TRUE(mirola::test::waitFor([&] { return cameraServed(home.dir); }, 60));
    const double startSeconds = std::chrono::duration<double>(Clock::now() - started).count();

    const pid_t first = extensionPid(record);
    ASSERT_GT(first, 0);
    ASSERT_EQ(kill(first, SIGKILL), 0);
    const auto killed = Clock::now();
    ASSERT_TRUE(mirola::test::waitFor([&] { return extensionPid(record) != first && cameraServed(home.dir); }, 60))
        << app.err();
    const double back = std::chrono::duration<double>(Clock::now() - killed).count();
    EXPECT_LT(back, std::max(2.0, 2 * startSeconds)) << "a start took " << startSeconds << " s";
    std::cerr << "cameras served again " << back << " s after the kill (a start took " << startSeconds << " s)\n";
    EXPECT_NE(app.err().find("(pid " + std::to_string(first) + ") ended; starting it again"), std::string::npos) << app.err();

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(10), 0);
}

// Descriptors of a process beyond the standard streams that lack
// close-on-exec, as "fd -> target".
std::vector<std::string> inheritable(pid_t pid) {
    std::vector<std::string> out;
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(fds, ec)) {
        const std::string fd = entry.path().filename();
        if (std::stoi(fd) <= 2) continue;
        const std::string info = read("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
        const auto at = info.find("flags:");
        if (at == std::string::npos) continue;  // closed meanwhile
        const unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
        if (!(flags & O_CLOEXEC)) out.push_back(fd + " -> " + fs::read_symlink(entry.path(), ec).string());
    }
    return out;
}

// The installed app and the real camera extension it starts, as processes:
// every descriptor either holds is close-on-exec, the extension inherits
// nothing of the app's, and the app's ports are free once it has left.
TEST(AppProcess, NoDescriptorOutlivesTheAppInItsExtension) {
    Home home;
    const InstalledCopy copy(home, MIROLA_CAMERA_EXTENSION);
    const uint16_t frame = freePort(SOCK_STREAM), mic = freePort(SOCK_DGRAM), command = freePort(SOCK_STREAM);
    std::vector<std::string> env{"MIROLA_FRAME_PORT=" + std::to_string(frame), "MIROLA_MIC_PORT=" + std::to_string(mic),
                                 "MIROLA_COMMAND_PORT=" + std::to_string(command)};
    env.insert(env.end(), copy.env.begin(), copy.env.end());
    fs::path record = home.dir / "data" / "camera-extension.json";
    pid_t extension = 0;
    struct KillStarted {
        pid_t& pid;
        ~KillStarted() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } cleanup{extension};

    App app(home, {}, env, "installed", copy.program.string());
    ASSERT_TRUE(app.waitForLine("Mirola extension: started " + std::string(MIROLA_CAMERA_EXTENSION), 60)) << app.err();
    for (int i = 0; i < 2000 && extension == 0; ++i) {
        extension = extensionPid(record);
        if (extension == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(extension, 0) << read(record);
    ASSERT_TRUE(app.waitForLine("Mirola command server on :" + std::to_string(command)));
    for (int i = 0; i < 1000 && !tcpConnects(frame); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto sockets = [&] {
        int n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(app.pid()) + "/fd", ec)) {
            n += fs::read_symlink(e.path(), ec).string().starts_with("socket:");
        }
        return n;
    };
    const int before = sockets();
    // A connection held open, so an accepted socket is in the table too.
    const int held = connectTo(command);
    ASSERT_GE(held, 0);
    EXPECT_EQ(answerLine(frame, "GET /stats HTTP/1.1\r\nHost: x\r\n\r\n").substr(0, 12), "HTTP/1.1 401");
    for (int i = 0; i < 1000 && sockets() <= before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(sockets(), before);

    // A sound server connection still being made holds libpulse's memory
    // without the flag until the library's call returns and the app marks
    // it (the extension is started with nothing but its standard streams
    // either way): on a busy machine that can be now, so the table is
    // waited for.
    mirola::test::waitFor([&] { return inheritable(app.pid()).empty(); }, 10);
    EXPECT_EQ(inheritable(app.pid()), std::vector<std::string>{});
    EXPECT_EQ(inheritable(extension), std::vector<std::string>{});

    kill(app.pid(), SIGTERM);
    ASSERT_EQ(app.wait(10), 0) << app.err();
    close(held);
    ASSERT_EQ(kill(extension, 0), 0) << "the extension outlives the app";
    EXPECT_FALSE(tcpConnects(frame));
    EXPECT_FALSE(tcpConnects(command));
    EXPECT_FALSE(udpTaken(mic));
}

// A line of /proc/PID/status without its name ("SigBlk:" -> "0000..."); empty once it has gone.
std::string statusLine(pid_t pid, const std::string& name) {
    std::istringstream in(read("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(name)) return line.substr(line.find_first_not_of(" \t", name.size()));
    return {};
}

// Whether a signal is in a mask /proc/PID/status shows in hexadecimal.
bool inMask(const std::string& mask, int signal) {
    return !mask.empty() && (std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1;
}

// The threads of a process at real-time priority (SCHED_FIFO or SCHED_RR,
// field 41 of their stat), by name.
std::vector<std::string> realTimeThreads(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const std::string stat = read(task.path() / "stat");
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;  // ended meanwhile
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        for (int i = 3; i <= 41 && fields >> field; ++i) {
        }
        if (field == std::to_string(SCHED_FIFO) || field == std::to_string(SCHED_RR))
            out.push_back(stat.substr(open + 1, close - open - 1));
    }
    return out;
}

// The app started with a tight real-time limit, as `prlimit
// --rttime=100000:200000` starts it: its sound threads run at real-time
// priority with the kernel's warning handled, so an overrun drops the
// thread instead of the kernel killing the app; the camera extension it
// starts holds none of the app's signals back and runs no thread at
// real-time priority, so the limit it inherits cannot end it.
TEST(AppProcess, UnderATightRealTimeLimitTheAppKeepsTheWarningAndItsExtensionStartsClean) {
    Home home;
    const InstalledCopy copy(home, MIROLA_CAMERA_EXTENSION);
    const TestPorts ports;
    std::vector<std::string> env = ports.env();
    env.insert(env.end(), copy.env.begin(), copy.env.end());
    const fs::path record = home.dir / "data" / "camera-extension.json";
    KillExtension cleanup{record};

    App app(home, {"--rttime=100000:200000", copy.program.string()}, env, "tight", "/usr/bin/prlimit");
    ASSERT_TRUE(app.waitForLine("Mirola extension: started " + std::string(MIROLA_CAMERA_EXTENSION), 60)) << app.err();
    ASSERT_TRUE(app.waitForLine("Mirola audio: listening on :" + std::to_string(ports.mic), 60)) << app.err();
    pid_t extension = 0;
    ASSERT_TRUE(mirola::test::waitFor([&] { return (extension = extensionPid(record)) > 0; }, 20)) << read(record);
    ASSERT_TRUE(mirola::test::waitFor([&] { return cameraServed(home.dir); }, 60)) << app.err();

    if (mirola::test::realTimeAllowed()) {
        // The hub's queue is raised as the hub starts.
        EXPECT_TRUE(mirola::test::waitFor([&] { return !realTimeThreads(app.pid()).empty(); }, 20));
    }
    if (!realTimeThreads(app.pid()).empty()) {
        EXPECT_TRUE(inMask(statusLine(app.pid(), "SigCgt:"), SIGXCPU)) << statusLine(app.pid(), "SigCgt:");
    }
    // The extension holds back the stop signals it reads itself; SIGUSR1 is
    // one only the app holds back. A thread starting holds back every signal
    // for a moment (glibc's pthread_create), so a mask held for good is
    // waited out.
    EXPECT_TRUE(inMask(statusLine(app.pid(), "SigBlk:"), SIGUSR1));
    EXPECT_TRUE(mirola::test::waitFor([&] { return !inMask(statusLine(extension, "SigBlk:"), SIGUSR1); }, 10))
        << statusLine(extension, "SigBlk:");
    EXPECT_EQ(realTimeThreads(extension), std::vector<std::string>{});

    kill(app.pid(), SIGTERM);
    EXPECT_EQ(app.wait(10), 0) << app.err();
}

}  // namespace
