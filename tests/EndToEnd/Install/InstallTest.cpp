// `cmake --install` into a prefix, as `./run` installs into ~/.local: bin
// holds programs only, the camera extension's data lies in lib/mirola with
// the microphone plug-in, and the installed copies find what they need
// there, not in the build; installs over a running camera extension update
// it.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Shared/CameraContract.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
#include "tests/Support/PrivatePipeWire.h"
#include "tests/Support/SocketHelpers.h"
#include "tests/Support/TrayHost.h"
#include "tests/Support/WaitFor.h"
#include "tools/CameraClient/CameraClient.h"

namespace mirola {
namespace {

namespace fs = std::filesystem;
using phonetest::ToolRun;

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-install-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        prefix_ = dir_ / "prefix";
        // What an earlier install left in bin.
        fs::create_directories(prefix_ / "bin");
        std::ofstream(prefix_ / "bin" / "mirola-camera.app") << "/old/bin/mirola\n";
        std::ofstream(prefix_ / "bin" / "placeholder.bgra") << "old";
        ToolRun install(dir_, "install", {MIROLA_CMAKE_COMMAND, "--install", MIROLA_BUILD_DIR, "--prefix", prefix_.string()});
        ASSERT_EQ(install.wait(300), 0) << install.all();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_, prefix_;
};

TEST_F(Install, BinHoldsOnlyProgramsAndTheDataLiesInLibMirola) {
    std::set<std::string> programs;
    for (const auto& entry : fs::directory_iterator(prefix_ / "bin")) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(entry.is_regular_file()) << name;
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0) << name;
        EXPECT_TRUE(st.st_mode & S_IXUSR) << name << " is not executable";
        EXPECT_EQ(contentOf(entry.path()).substr(0, 4), "\x7f" "ELF") << name << " is not a program";
        programs.insert(name);
    }
    // The app, its camera extension, and the tools the README has the user run.
    const std::set<std::string> wanted{"mirola", "mirola-camera", "mirola-phone", "mirola-camera-client",
                                       "mirola-mic-record"};
    EXPECT_EQ(programs, wanted);

    const fs::path data = prefix_ / "lib" / "mirola";
    EXPECT_EQ(contentOf(data / "mirola-camera.app"), (prefix_ / "bin" / "mirola").string() + "\n");
    EXPECT_EQ(fs::file_size(data / "placeholder.bgra"), uint64_t(CameraContract::placeholderByteCount));
    EXPECT_TRUE(fs::is_directory(data / "MirolaMic.driver"));
    EXPECT_TRUE(fs::exists(data / "mirola-mic-helper"));
}

// The installed extension admits the installed app and shows the installed
// placeholder, row for row.
TEST_F(Install, TheInstalledCameraExtensionFindsItsData) {
    const fs::path socket = dir_ / "camera.sock";
    ToolRun extension(dir_, "camera", {(prefix_ / "bin" / "mirola-camera").string()},
                      {"MIROLA_CAMERA_BUS=" + socket.string(), "MIROLA_LOG_SYSLOG=0", "MIROLA_HOME=" + dir_.string()});
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(socket) || extension.wait(0).has_value(); }, 30))
        << extension.all();
    ASSERT_FALSE(extension.wait(0).has_value()) << extension.all();
    EXPECT_NE(extension.err().find("sink clients admitted from " + (prefix_ / "bin" / "mirola").string()),
              std::string::npos)
        << extension.all();

    auto watcher = CameraClient::connect(socket);
    ASSERT_TRUE(test::waitFor([&] { return watcher.cameras().size() == 2; })) << extension.all();
    auto camera = watcher.find("Mirola Camera");
    ASSERT_TRUE(camera);
    ASSERT_EQ(watcher.start(camera->id), mediaio::status::ok);
    auto first = watcher.next(10.0);
    ASSERT_TRUE(first);
    const PixelBuffer& image = *first->image;
    std::string rows;
    for (int64_t y = 0; y < image.height(); ++y)
        rows.append(reinterpret_cast<const char*>(image.data()) + size_t(y) * image.bytesPerRow(), size_t(image.width()) * 4);
    EXPECT_TRUE(rows == contentOf(prefix_ / "lib" / "mirola" / "placeholder.bgra")) << "not the installed placeholder";
    extension.stop();
    EXPECT_EQ(extension.wait(30), 0) << extension.all();
}

// The installed recorder loads the plug-in installed with it.
TEST_F(Install, TheInstalledMicRecorderLoadsTheInstalledPlugIn) {
    const std::string recorder = (prefix_ / "bin" / "mirola-mic-record").string();
    const std::vector<std::string> env{"MIROLA_MIC_PLUGIN=", "MIROLA_HOME=" + dir_.string()};
    ToolRun status(dir_, "status", {recorder, "--simulated", (dir_ / "a.wav").string()}, env, "status\nstop\n");
    EXPECT_EQ(status.wait(60), 0) << status.all();

    const fs::path bundle = prefix_ / "lib" / "mirola" / "MirolaMic.driver";
    for (const auto& entry : fs::recursive_directory_iterator(bundle))
        if (entry.path().extension() == ".so") fs::remove(entry.path());
    ToolRun missing(dir_, "missing", {recorder, "--simulated", (dir_ / "b.wav").string()}, env, "stop\n");
    EXPECT_EQ(missing.wait(60), 1) << missing.all();
    EXPECT_NE(missing.err().find("mirola-mic-record: " + bundle.string() + ":"), std::string::npos) << missing.all();
}

// The live processes running program, also ones whose file was replaced
// under them since, each with its program as the kernel names it.
std::map<pid_t, std::string> processesRunning(const fs::path& program) {
    std::map<pid_t, std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string exe = fs::read_symlink(entry.path() / "exe", ec).string();
        if (!ec && (exe == program.string() || exe == program.string() + " (deleted)")) out[std::stoi(name)] = exe;
    }
    return out;
}

// Another build installed over the program as an install puts it: a new
// file in its place, so a process running the old one keeps that one.
void installAnotherBuild(const fs::path& program, const std::string& mark) {
    const fs::path next = program.string() + ".next";
    fs::copy_file(program, next, fs::copy_options::overwrite_existing);
    std::ofstream(next, std::ios::app) << mark;
    fs::rename(next, program);
}

// How many nodes of each camera PipeWire lists, as pw-dump shows them to any program.
std::map<std::string, int> listedCameras(const std::vector<std::string>& pipewire) {
    test::ChildProcess dump({"/usr/bin/pw-dump"}, pipewire, test::ChildProcess::Talk{});
    std::map<std::string, int> out;
    for (std::string line; !(line = dump.readLine()).empty();) {
        for (const char* name : {"Mirola Camera", "Mirola Portrait"})
            if (line.find(std::string("\"node.name\": \"") + name + "\"") != std::string::npos) ++out[name];
    }
    dump.wait();
    return out;
}

#if defined(MIROLA_XVFB) && defined(MIROLA_DBUS_DAEMON)
// The installed app on a desktop of the test's own, read where a user reads
// it: the menu of a tray (the test), PipeWire's node list (daemons of the
// test's own) and the processes. Its runs come one after another, each
// logging to "appN.err".
class Desktop {
public:
    Desktop(const fs::path& dir, const fs::path& prefix)
        : dir_(dir), prefix_(prefix), tray_(MIROLA_XVFB, MIROLA_DBUS_DAEMON, dir) {
        // The app's session bus is the tray's; PipeWire's bus is its daemons'.
        env_ = {"MIROLA_HOME=" + home().string(), "HOME=" + home().string(), "MIROLA_LOG_SYSLOG=0",
                "MIROLA_INSTALL_PREFIX=" + prefix.string(), "PIPEWIRE_RUNTIME_DIR=" + pw_.dir().string(),
                "MIROLA_FRAME_PORT=" + std::to_string(test::freePort(SOCK_STREAM)),
                "MIROLA_MIC_PORT=" + std::to_string(test::freePort(SOCK_DGRAM)),
                "MIROLA_COMMAND_PORT=" + std::to_string(test::freePort(SOCK_STREAM))};
        for (const auto& e : tray_.environment()) env_.push_back(e);
    }
    ~Desktop() {
        // The app first, so it starts none again.
        app_.reset();
        for (const auto& [pid, exe] : processesRunning(extension())) ::kill(pid, SIGKILL);
    }
    // Where it cannot start here, the test skips (PipeWire) or fails (the tray).
    bool pipeWireReady() const { return pw_.ready(); }
    bool trayReady() { return tray_.ready() && tray_.watch(); }
    fs::path home() const { return dir_ / "home"; }
    fs::path extension() const { return prefix_ / "bin" / "mirola-camera"; }
    const std::vector<std::string>& environment() const { return env_; }
    phonetest::ToolRun& app() { return *app_; }
    int runs() const { return runs_; }

    // Waits pumping the test's events, where the tray answers the app.
    static bool until(const std::function<bool()>& pred, double seconds = 60) {
        return test::pumpUntil(
            [&] {
                if (pred()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            },
            seconds);
    }
    test::TrayEntry extensionMenu() {
        const test::TrayEntry root = tray_.menu();
        const test::TrayEntry* found = test::trayChild(root, "Camera extension");
        return found ? *found : test::TrayEntry{};
    }
    std::string status() {
        for (const auto& e : extensionMenu().children)
            if (e.label.rfind("Status: ", 0) == 0) return e.label.substr(8);
        return std::string();
    }
    bool click(std::string_view label) {
        const test::TrayEntry menu = extensionMenu();
        const test::TrayEntry* entry = test::trayChild(menu, label);
        return entry && tray_.click(entry->id);
    }
    std::map<std::string, int> listed() const { return listedCameras(pw_.environment()); }
    bool bothListedOnce() const {
        return listed() == std::map<std::string, int>{{"Mirola Camera", 1}, {"Mirola Portrait", 1}};
    }
    // One extension, running the installed program as it is now, serving
    // both cameras, and the menu saying so.
    bool servedBy(pid_t notThis) {
        const auto running = processesRunning(extension());
        return running.size() == 1 && running.begin()->first != notThis &&
               running.begin()->second == extension().string() && bothListedOnce() && status() == "On";
    }
    bool start() {
        const auto items = tray_.watcher().items.size();
        app_ = std::make_unique<phonetest::ToolRun>(dir_, "app" + std::to_string(++runs_),
                                                    std::vector<std::string>{(prefix_ / "bin" / "mirola").string()}, env_);
        return test::pumpUntil([&] { return tray_.watcher().items.size() > items; }, 60);
    }
    void quit() {
        EXPECT_TRUE(tray_.click("Quit Mirola"));
        EXPECT_EQ(app_->wait(40), 0) << app_->err();
    }
    // What any run logged that a start beside a serving extension logs.
    std::string startsBesideOneServing() {
        std::string out;
        for (int i = 1; i <= runs_; ++i) {
            const std::string log = contentOf(dir_ / ("app" + std::to_string(i) + ".err"));
            for (const char* line : {"camera bus listen failed", "Address already in use"})
                if (log.find(line) != std::string::npos) out += "app" + std::to_string(i) + ": " + line + "\n";
        }
        return out;
    }

private:
    const fs::path dir_, prefix_;
    test::PrivatePipeWire pw_;
    test::TrayHost tray_;
    std::vector<std::string> env_;
    std::unique_ptr<phonetest::ToolRun> app_;
    int runs_ = 0;
};
#endif

// The camera extension across updates, read where a user reads it (the
// tray's menu, PipeWire's node list, the processes): the installed app's
// first start installs it; an install of another build over it while the
// app is quit leaves it running the old one; the next start replaces it by
// the new build, once; a start with nothing new keeps it; "Install /
// update…" after another install replaces it too; "Remove…" ends it and its
// cameras go.
TEST_F(Install, TheCameraExtensionFollowsUpdatesAndGoesWithARemoval) {
#if !defined(MIROLA_XVFB) || !defined(MIROLA_DBUS_DAEMON)
    GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
#else
    if (!test::PrivatePipeWire::installed()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon is not installed";
    Desktop desk(dir_, prefix_);
    if (!desk.pipeWireReady()) GTEST_SKIP() << "pipewire or wireplumber cannot start here";
    ASSERT_TRUE(desk.trayReady());
    const fs::path program = desk.extension();
    const auto until = Desktop::until;
    auto only = [&] { return processesRunning(program).begin()->first; };

    // The first start installs it.
    ASSERT_TRUE(desk.start()) << desk.app().err();
    ASSERT_TRUE(until([&] { return desk.servedBy(0); }, 60)) << desk.status() << "\n" << desk.app().err();
    const pid_t first = only();
    desk.quit();
    ASSERT_EQ(processesRunning(program).size(), 1u) << "the extension outlives the app";

    installAnotherBuild(program, "build 2");
    ASSERT_EQ(processesRunning(program).at(first), program.string() + " (deleted)");
    const auto launched = std::chrono::steady_clock::now();
    ASSERT_TRUE(desk.start()) << desk.app().err();
    EXPECT_TRUE(until([&] { return desk.servedBy(first); }, 60)) << desk.status() << "\n" << desk.app().err();
    std::cerr << "the new build served both cameras "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count()
              << " s after the app started\n";
    const pid_t second = only();
    EXPECT_NE(desk.app().err().find("(pid " + std::to_string(second) + ", build "), std::string::npos) << desk.app().err();
    EXPECT_NE(desk.app().err().find(") in place of pid " + std::to_string(first) + " (build "), std::string::npos)
        << desk.app().err();
    desk.quit();

    // Nothing new: the running one stays.
    ASSERT_TRUE(desk.start()) << desk.app().err();
    ASSERT_TRUE(until([&] { return desk.app().err().find("Orvanex camera: found 1 extension records") != std::string::npos; },
                      60))
        << desk.app().err();
    EXPECT_TRUE(until([&] { return desk.status() == "On"; }, 60)) << desk.status();
    EXPECT_EQ(processesRunning(program), (std::map<pid_t, std::string>{{second, program.string()}}));
    // So does "Install / update…" with nothing new, and the log says so once,
    // as no failure.
    ASSERT_TRUE(desk.click("Install / update\u2026"));
    EXPECT_TRUE(until([&] { return desk.app().err().find("keeping it") != std::string::npos && desk.status() == "On"; }, 60))
        << desk.status() << "\n" << desk.app().err();
    EXPECT_EQ(processesRunning(program), (std::map<pid_t, std::string>{{second, program.string()}}));
    EXPECT_EQ(desk.app().err().find("request failed"), std::string::npos) << desk.app().err();

    // Installed over it while the app runs, then "Install / update…": what
    // it replaces is the one this start kept.
    installAnotherBuild(program, "build 3");
    ASSERT_TRUE(desk.click("Install / update\u2026"));
    EXPECT_TRUE(until([&] { return desk.servedBy(second); }, 60)) << desk.status() << "\n" << desk.app().err();
    EXPECT_NE(desk.app().err().find(") in place of pid " + std::to_string(second) + " (build "), std::string::npos)
        << desk.app().err();
    EXPECT_EQ(desk.app().err().find("updating it"), std::string::npos) << desk.app().err();

    ASSERT_TRUE(desk.click("Remove\u2026"));
    EXPECT_TRUE(until([&] {
        return processesRunning(program).empty() && desk.listed().empty() && desk.status() == "Off";
    }, 60)) << desk.status() << "\n" << desk.app().err();
    EXPECT_FALSE(fs::exists(desk.home() / "data" / "camera-extension.json"));

    desk.quit();
    // No extension was ever started beside one that served.
    EXPECT_EQ(desk.startsBesideOneServing(), "");
#endif
}

// The build folder's camera extension started by hand (as a developer does)
// serves the cameras: the installed app names it in its log and its menu's
// status, and starts no extension into the socket it holds, neither on its
// first start nor on "Install / update…"; once it ends, the installed
// extension serves the cameras.
TEST_F(Install, AnotherProgramServingTheCamerasIsNamedAndNothingStartsIntoIt) {
#if !defined(MIROLA_XVFB) || !defined(MIROLA_DBUS_DAEMON)
    GTEST_SKIP() << "Xvfb or dbus-daemon is not installed";
#else
    if (!test::PrivatePipeWire::installed()) GTEST_SKIP() << "pipewire, wireplumber or dbus-daemon is not installed";
    Desktop desk(dir_, prefix_);
    if (!desk.pipeWireReady()) GTEST_SKIP() << "pipewire or wireplumber cannot start here";
    ASSERT_TRUE(desk.trayReady());
    const auto until = Desktop::until;

    const std::string built = std::string(MIROLA_BUILD_DIR) + "/CameraExtension/mirola-camera";
    ToolRun byHand(dir_, "by-hand", {built}, desk.environment());
    ASSERT_TRUE(until([&] { return desk.bothListedOnce() || byHand.wait(0); }, 60)) << byHand.all();
    ASSERT_FALSE(byHand.wait(0)) << byHand.all();
    const std::string named = "another program serves the cameras: " + std::to_string(byHand.pid()) + ", " + built;

    ASSERT_TRUE(desk.start()) << desk.app().err();
    EXPECT_TRUE(until([&] { return desk.status() == named; }, 60)) << desk.status() << "\n" << desk.app().err();
    EXPECT_NE(desk.app().err().find("Mirola extension: " + named), std::string::npos) << desk.app().err();
    EXPECT_NE(desk.app().err().find("request failed, domain mirola.extension code 15: " + named), std::string::npos)
        << desk.app().err();
    // The same build is installed already: kept, and the program that holds
    // the socket named again.
    ASSERT_TRUE(desk.click("Install / update\u2026"));
    EXPECT_TRUE(until([&] {
        const std::string log = desk.app().err();
        const auto kept = log.find("keeping it");
        return kept != std::string::npos && log.find("Mirola extension: " + named, kept) != std::string::npos &&
               desk.status() == named;
    }, 60)) << desk.status() << "\n" << desk.app().err();
    EXPECT_TRUE(processesRunning(desk.extension()).empty());
    EXPECT_TRUE(desk.bothListedOnce());
    EXPECT_EQ(desk.startsBesideOneServing(), "");

    byHand.stop();
    EXPECT_EQ(byHand.wait(30), 0) << byHand.all();
    EXPECT_TRUE(until([&] { return desk.servedBy(0); }, 60)) << desk.status() << "\n" << desk.app().err();
    desk.quit();
    EXPECT_EQ(desk.startsBesideOneServing(), "");
#endif
}

// ./run builds only what the install takes: the programs it links are the
// installed ones, the plug-in and the placeholder's painter, never a test, a
// fuzz replay, a benchmark or a tool that stays in the build folder.
TEST(InstallSet, LinksOnlyWhatTheInstallTakes) {
    char tmpl[] = "/tmp/mirola-install-set-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    ToolRun commands(dir, "commands", {MIROLA_BUILD_TOOL, "-C", MIROLA_BUILD_DIR, "-t", "commands", "mirola_installed"});
    ASSERT_EQ(commands.wait(120), 0) << commands.all();
    std::set<std::string> linked;
    std::istringstream in(commands.out());
    for (std::string word, last; in >> word; last = word) {
        if (last != "-o") continue;
        const std::string ext = fs::path(word).extension().string();
        if (ext != ".o" && ext != ".a") linked.insert(word);
    }
    EXPECT_EQ(linked, (std::set<std::string>{"Sources/mirola", "CameraExtension/mirola-camera",
                                             "CameraExtension/mirola-camera-placeholder", "MicPlugin/libMirolaMic.so",
                                             "tools/Phone/mirola-phone", "tools/CameraClient/mirola-camera-client",
                                             "tools/MicRecord/mirola-mic-record"}));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mirola
