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
    test::PrivatePipeWire pw;
    if (!pw.ready()) GTEST_SKIP() << "pipewire or wireplumber cannot start here";
    test::TrayHost tray(MIROLA_XVFB, MIROLA_DBUS_DAEMON, dir_);
    ASSERT_TRUE(tray.ready());
    ASSERT_TRUE(tray.watch());

    const fs::path home = dir_ / "home";
    const fs::path program = prefix_ / "bin" / "mirola-camera";
    struct EndExtensions {
        fs::path program;
        ~EndExtensions() {
            for (const auto& [pid, exe] : processesRunning(program)) ::kill(pid, SIGKILL);
        }
    } cleanup{program};
    // The app's session bus is the tray's; PipeWire's bus is its daemons'.
    std::vector<std::string> env{"MIROLA_HOME=" + home.string(), "HOME=" + home.string(), "MIROLA_LOG_SYSLOG=0",
                                 "MIROLA_INSTALL_PREFIX=" + prefix_.string(),
                                 "PIPEWIRE_RUNTIME_DIR=" + pw.dir().string(),
                                 "MIROLA_FRAME_PORT=" + std::to_string(test::freePort(SOCK_STREAM)),
                                 "MIROLA_MIC_PORT=" + std::to_string(test::freePort(SOCK_DGRAM)),
                                 "MIROLA_COMMAND_PORT=" + std::to_string(test::freePort(SOCK_STREAM))};
    for (const auto& e : tray.environment()) env.push_back(e);

    // Waits pumping the test's events, where the tray answers the app.
    auto until = [](auto pred, double seconds = 60) {
        return test::pumpUntil(
            [&] {
                if (pred()) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            },
            seconds);
    };
    auto extensionMenu = [&] {
        const test::TrayEntry root = tray.menu();
        const test::TrayEntry* found = test::trayChild(root, "Camera extension");
        return found ? *found : test::TrayEntry{};
    };
    auto status = [&] {
        for (const auto& e : extensionMenu().children)
            if (e.label.rfind("Status: ", 0) == 0) return e.label.substr(8);
        return std::string();
    };
    auto click = [&](std::string_view label) {
        const test::TrayEntry menu = extensionMenu();
        const test::TrayEntry* entry = test::trayChild(menu, label);
        return entry && tray.click(entry->id);
    };
    const std::map<std::string, int> bothOnce{{"Mirola Camera", 1}, {"Mirola Portrait", 1}};
    // One extension, running the installed program as it is now, serving
    // both cameras, and the menu saying so.
    auto servedBy = [&](pid_t notThis) {
        const auto running = processesRunning(program);
        return running.size() == 1 && running.begin()->first != notThis && running.begin()->second == program.string() &&
               listedCameras(pw.environment()) == bothOnce && status() == "On";
    };
    std::unique_ptr<phonetest::ToolRun> app;
    int runs = 0;
    auto start = [&] {
        const auto items = tray.watcher().items.size();
        app = std::make_unique<phonetest::ToolRun>(dir_, "app" + std::to_string(++runs),
                                                   std::vector<std::string>{(prefix_ / "bin" / "mirola").string()}, env);
        return test::pumpUntil([&] { return tray.watcher().items.size() > items; }, 60);
    };
    auto quit = [&] {
        EXPECT_TRUE(tray.click("Quit Mirola"));
        EXPECT_EQ(app->wait(40), 0) << app->err();
    };
    auto only = [&] { return processesRunning(program).begin()->first; };

    // The first start installs it.
    ASSERT_TRUE(start()) << app->err();
    ASSERT_TRUE(until([&] { return servedBy(0); })) << status() << "\n" << app->err();
    const pid_t first = only();
    quit();
    ASSERT_EQ(processesRunning(program).size(), 1u) << "the extension outlives the app";

    installAnotherBuild(program, "build 2");
    ASSERT_EQ(processesRunning(program).at(first), program.string() + " (deleted)");
    const auto launched = std::chrono::steady_clock::now();
    ASSERT_TRUE(start()) << app->err();
    EXPECT_TRUE(until([&] { return servedBy(first); })) << status() << "\n" << app->err();
    std::cerr << "the new build served both cameras "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - launched).count()
              << " s after the app started\n";
    const pid_t second = only();
    EXPECT_NE(app->err().find("(pid " + std::to_string(second) + ", build "), std::string::npos) << app->err();
    EXPECT_NE(app->err().find(") in place of pid " + std::to_string(first) + " (build "), std::string::npos) << app->err();
    quit();

    // Nothing new: the running one stays.
    ASSERT_TRUE(start()) << app->err();
    ASSERT_TRUE(until([&] { return app->err().find("Orvanex camera: found 1 extension records") != std::string::npos; }))
        << app->err();
    EXPECT_TRUE(until([&] { return status() == "On"; })) << status();
    EXPECT_EQ(processesRunning(program), (std::map<pid_t, std::string>{{second, program.string()}}));
    // So does "Install / update…" with nothing new, and the log says so once,
    // as no failure.
    ASSERT_TRUE(click("Install / update\u2026"));
    EXPECT_TRUE(until([&] { return app->err().find("keeping it") != std::string::npos && status() == "On"; }))
        << status() << "\n" << app->err();
    EXPECT_EQ(processesRunning(program), (std::map<pid_t, std::string>{{second, program.string()}}));
    EXPECT_EQ(app->err().find("request failed"), std::string::npos) << app->err();

    // Installed over it while the app runs, then "Install / update…": what
    // it replaces is the one this start kept.
    installAnotherBuild(program, "build 3");
    ASSERT_TRUE(click("Install / update\u2026"));
    EXPECT_TRUE(until([&] { return servedBy(second); })) << status() << "\n" << app->err();
    EXPECT_NE(app->err().find(") in place of pid " + std::to_string(second) + " (build "), std::string::npos) << app->err();
    EXPECT_EQ(app->err().find("updating it"), std::string::npos) << app->err();

    ASSERT_TRUE(click("Remove\u2026"));
    EXPECT_TRUE(until([&] {
        return processesRunning(program).empty() && listedCameras(pw.environment()).empty() && status() == "Off";
    })) << status() << "\n" << app->err();
    EXPECT_FALSE(fs::exists(home / "data" / "camera-extension.json"));

    quit();
    // No extension was ever started beside one that served.
    for (int i = 1; i <= runs; ++i) {
        const std::string log = contentOf(dir_ / ("app" + std::to_string(i) + ".err"));
        EXPECT_EQ(log.find("camera bus listen failed"), std::string::npos) << log;
    }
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
