#include "Platform/ExtensionManager/ExtensionManager.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Dispatch/SerialQueue.h"
#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Process/ProcessIdentity.h"
#include "tests/Support/ChildProcess.h"
#include "tests/Support/WaitFor.h"

namespace mirola::ext {
namespace {
namespace fs = std::filesystem;

constexpr const char* id = "ex.mirola.mac.camera";

// Collects what the manager tells, in order; replies to replacement
// questions with the answer set beforehand.
struct Listener : RequestDelegate {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::string> events;
    std::vector<ExtensionRecord> records;
    ReplaceAnswer answer = ReplaceAnswer::cancel;
    int64_t lastCode = 0;
    std::string lastDescription;

    void push(std::string e) {
        {
            std::lock_guard g(m);
            events.push_back(std::move(e));
        }
        cv.notify_all();
    }
    void replacing(RequestID, const ExtensionRecord& existing, const ExtensionRecord& offered,
                   std::function<void(ReplaceAnswer)> reply) override {
        push("replacing " + existing.version + "->" + offered.version);
        reply(answer);
    }
    void needsUserApproval(RequestID) override { push("approval"); }
    void finished(RequestID, int result) override { push("finished " + std::to_string(result)); }
    void failed(RequestID, const RequestError& e) override {
        lastCode = e.code;
        lastDescription = e.description;
        push("failed " + e.domain + " " + std::to_string(e.code));
    }
    void foundProperties(RequestID, const std::vector<ExtensionRecord>& r) override {
        {
            std::lock_guard g(m);
            records = r;
        }
        push("properties " + std::to_string(r.size()));
    }
    // The next event, waiting for it; "" when none came.
    std::string next() {
        std::unique_lock g(m);
        cv.wait_for(g, std::chrono::seconds(10), [&] { return !events.empty(); });
        if (events.empty()) return "";
        std::string e = events.front();
        events.pop_front();
        return e;
    }
};

struct Rig {
    fs::path dir = fs::temp_directory_path() / ("extmgr-" + std::to_string(getpid()) + "-" + std::to_string(rand()));
    fs::path record = dir / "data" / "camera-extension.json";
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("requests");
    std::shared_ptr<Listener> listener = std::make_shared<Listener>();
    std::unique_ptr<LocalExtensionManager> manager;

    explicit Rig(fs::path executable = EXTENSION_STAND_IN, std::string version = "7") {
        fs::create_directories(dir);
        manager = std::make_unique<LocalExtensionManager>(record, LocalExtensionManager::Offer{id, version, executable});
    }
    ~Rig() {
        // The manager goes first, or it would start the extension again.
        auto pid = manager->runningProcess();
        manager.reset();
        if (pid) kill(*pid, SIGKILL);
        fs::remove_all(dir);
    }
    // Process events reach the listener as "running", "ended 0.5", "cannot
    // start 1", "other serves PID PROGRAM".
    void observe() {
        manager->observeProcess(queue, [l = listener](const ProcessEvent& e) {
            char pause[32];
            std::snprintf(pause, sizeof pause, "%g", e.retryIn);
            switch (e.kind) {
                case ProcessEvent::Kind::running: l->push("running"); break;
                case ProcessEvent::Kind::ended: l->push(std::string("ended ") + pause); break;
                case ProcessEvent::Kind::cannotStart: l->push(std::string("cannot start ") + pause); break;
                case ProcessEvent::Kind::otherServes:
                    l->push("other serves " + std::to_string(e.pid) + " " + e.program);
                    break;
            }
        });
    }
    std::string request(RequestKind kind, std::string identifier = id) {
        manager->submit(kind, std::move(identifier), queue, listener);
        return listener->next();
    }
    pid_t pid() const { return LocalExtensionManager::readRecord(record).value().pid; }
    // A copy of the stand-in installed in the rig's own folder, offered by a
    // manager made anew (as a start of the app makes one).
    fs::path install(fs::path socket = {}) {
        const fs::path program = dir / "bin" / "mirola-camera";
        fs::create_directories(program.parent_path());
        fs::copy_file(EXTENSION_STAND_IN, program, fs::copy_options::overwrite_existing);
        restart(program, socket);
        return program;
    }
    void restart(const fs::path& program, fs::path socket = {}) {
        manager.reset();
        manager = std::make_unique<LocalExtensionManager>(record, LocalExtensionManager::Offer{id, "7", program, socket});
    }
};

bool endsSoon(pid_t pid) { return test::waitFor([&] { return !process::startTimeOf(pid); }); }

// Whether a process serves `socket` now: it takes a connection. Its file is
// there from the bind on, a moment before the process listens (longer on a
// busy machine), and a look at it then finds nobody serving.
bool serves(const fs::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

// Another build over the installed program, as an install puts it: a new
// file in its place, so a process running the old one keeps it ("... (deleted)").
void installAnotherBuild(const fs::path& program, const std::string& mark) {
    const fs::path next = program.string() + ".next";
    fs::copy_file(program, next, fs::copy_options::overwrite_existing);
    std::ofstream(next, std::ios::app) << mark;
    fs::rename(next, program);
}

// The live processes running program (also one replaced under them).
int processesRunning(const fs::path& program) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") == std::string::npos && process::runs(std::stoi(name), program)) ++n;
    }
    return n;
}

TEST(LocalExtensionManager, ActivationStartsTheExtensionAndAskedReplacementsAreHonoured) {
    Rig rig;
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 0");
    EXPECT_EQ(rig.request(RequestKind::activate), "finished 0");
    pid_t first = rig.pid();
    EXPECT_TRUE(process::runs(first, EXTENSION_STAND_IN));
    EXPECT_EQ(rig.manager->runningProcess(), first);
    EXPECT_NE(getsid(first), getsid(0));  // its own session, apart from ours

    // Installed: the manager asks first. Cancelled leaves it running.
    EXPECT_EQ(rig.request(RequestKind::activate), "replacing 7->7");
    EXPECT_EQ(rig.listener->next(), "failed mirola.extension 11");
    EXPECT_EQ(rig.pid(), first);
    EXPECT_TRUE(process::runs(first, EXTENSION_STAND_IN));

    // A newer copy of the app that may replace: the old process ends, the new one runs.
    rig.manager = std::make_unique<LocalExtensionManager>(rig.record, LocalExtensionManager::Offer{id, "8", EXTENSION_STAND_IN});
    rig.listener->answer = ReplaceAnswer::replace;
    rig.manager->submit(RequestKind::activate, id, rig.queue, rig.listener);
    EXPECT_EQ(rig.listener->next(), "replacing 7->8");
    EXPECT_EQ(rig.listener->next(), "finished 0");
    pid_t second = rig.pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(endsSoon(first));
    EXPECT_TRUE(process::runs(second, EXTENSION_STAND_IN));

    // An enabled extension that died is still enabled, and started again.
    kill(second, SIGKILL);
    EXPECT_TRUE(endsSoon(second));
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 1");
    EXPECT_EQ(rig.listener->records[0].version, "8");
    EXPECT_TRUE(rig.listener->records[0].enabled);
    pid_t third = 0;
    EXPECT_TRUE(test::waitFor([&] {
        third = rig.pid();
        return third != second && process::runs(third, EXTENSION_STAND_IN);
    }));

    EXPECT_EQ(rig.request(RequestKind::deactivate), "finished 0");
    EXPECT_TRUE(endsSoon(third));
    EXPECT_FALSE(fs::exists(rig.record));
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 0");
}

TEST(LocalExtensionManagerRestart, PausesFollowTheQuickEndsInARow) {
    const std::pair<int, double> table[] = {{0, 0}, {1, 0}, {2, 0.5}, {3, 1}, {4, 2}, {5, 4}, {6, 8}, {40, 8}};
    for (auto [ends, pause] : table) EXPECT_EQ(RestartBackoff::pause(ends), pause) << ends;
}

// The process of an enabled extension is watched: killed, it is started again
// at once; killed again soon after each start, after growing pauses; removed,
// it stays gone; a keep of the same version starts one that is not running.
TEST(LocalExtensionManager, AnEnabledExtensionThatEndsIsStartedAgain) {
    Rig rig;
    rig.observe();
    log::CaptureLines lines;
    EXPECT_EQ(rig.request(RequestKind::activate), "finished 0");
    pid_t pid = rig.pid();
    for (const char* pause : {"0", "0.5", "1"}) {
        SCOPED_TRACE(pause);
        kill(pid, SIGKILL);
        EXPECT_EQ(rig.listener->next(), std::string("ended ") + pause);
        EXPECT_EQ(rig.listener->next(), "running");
        EXPECT_NE(rig.pid(), pid);
        pid = rig.pid();
        EXPECT_TRUE(process::runs(pid, EXTENSION_STAND_IN));
    }
    EXPECT_TRUE(lines.contains("ended; starting it again"));
    EXPECT_TRUE(lines.contains("ended; it keeps ending, starting it again in 0.5 s"));
    EXPECT_TRUE(lines.contains("Mirola extension: restarted " + std::string(EXTENSION_STAND_IN) + " (pid " +
                               std::to_string(pid) + ")"));

    // Removed: ended on purpose, nothing starts it again.
    EXPECT_EQ(rig.request(RequestKind::deactivate), "finished 0");
    EXPECT_TRUE(endsSoon(pid));
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 0");
    EXPECT_EQ(rig.manager->runningProcess(), std::nullopt);

    // A manager that was not there when its extension ended (the app was
    // not running): asked to install the same version, it keeps it and
    // starts it again.
    EXPECT_EQ(rig.request(RequestKind::activate), "finished 0");
    pid = rig.pid();
    auto manager = std::move(rig.manager);
    manager.reset();
    kill(pid, SIGKILL);
    EXPECT_TRUE(endsSoon(pid));
    rig.manager = std::make_unique<LocalExtensionManager>(rig.record, LocalExtensionManager::Offer{id, "7", EXTENSION_STAND_IN});
    rig.observe();
    EXPECT_EQ(rig.request(RequestKind::activate), "replacing 7->7");
    EXPECT_EQ(rig.listener->next(), "failed mirola.extension 11");
    EXPECT_EQ(rig.listener->next(), "running");
    EXPECT_TRUE(process::runs(rig.pid(), EXTENSION_STAND_IN));
}

// An update puts another build in place of the program under the running
// extension: that process is the extension all the same (by its pid and
// start time, or for a record of an older app without one, by its program),
// told apart from what is installed now, and never started twice; a
// replacement ends it before the new build starts, and a removal ends it.
TEST(LocalExtensionManager, TheExtensionIsKnownAcrossAnUpdateOfItsProgramAndReplacedByIt) {
    Rig rig;
    const fs::path program = rig.install();
    log::CaptureLines lines;
    EXPECT_EQ(rig.request(RequestKind::activate), "finished 0");
    const pid_t first = rig.pid();
    const std::string firstBuild = rig.manager->offered().value().build;
    EXPECT_FALSE(firstBuild.empty());

    installAnotherBuild(program, "build 2");
    ASSERT_EQ(fs::read_symlink("/proc/" + std::to_string(first) + "/exe").string(), program.string() + " (deleted)");
    rig.restart(program);
    EXPECT_EQ(rig.manager->runningProcess(), first);
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 1");
    EXPECT_EQ(rig.listener->records[0].build, firstBuild);  // what runs
    EXPECT_NE(rig.manager->offered().value().build, firstBuild);
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 1");
    EXPECT_EQ(rig.pid(), first);
    EXPECT_EQ(processesRunning(program), 1);

    // A record an older app wrote, with no start time.
    std::string text = paths::readFile(rig.record).value();
    text.replace(text.find("\"started\":"), std::string("\"started\":").size(), "\"startedNot\":");
    ASSERT_TRUE(paths::writeFileAtomic(rig.record, text));
    EXPECT_EQ(rig.manager->runningProcess(), first);

    rig.listener->answer = ReplaceAnswer::replace;
    EXPECT_EQ(rig.request(RequestKind::activate), "replacing 7->7");
    EXPECT_EQ(rig.listener->next(), "finished 0");
    const pid_t second = rig.pid();
    EXPECT_NE(second, first);
    EXPECT_FALSE(process::startTimeOf(first));  // ended before the new one started
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(second) + "/exe"), program);
    EXPECT_TRUE(lines.contains("(pid " + std::to_string(second) + ", build " + rig.manager->offered()->build.substr(0, 12) +
                               ") in place of pid " + std::to_string(first) + " (build " + firstBuild.substr(0, 12) +
                               ", " + program.string() + " (deleted))"));

    installAnotherBuild(program, "build 3");
    EXPECT_EQ(rig.request(RequestKind::deactivate), "finished 0");
    EXPECT_TRUE(endsSoon(second));
    EXPECT_EQ(processesRunning(program), 0);
}

// The extension is the process serving its socket, also when the record
// names another: one started beside it ends (it cannot serve), and the one
// that serves is watched from then on, with no start of a third.
TEST(LocalExtensionManager, TheProcessServingTheSocketIsTheExtension) {
    Rig rig;
    const fs::path socket = rig.dir / "camera.sock";
    const fs::path program = rig.install(socket);
    rig.observe();
    log::CaptureLines lines;
    EXPECT_EQ(rig.request(RequestKind::activate), "finished 0");
    const pid_t beside = rig.pid();
    test::ChildProcess serving({program.string()}, {"STAND_IN_SOCKET=" + socket.string()});
    ASSERT_TRUE(test::waitFor([&] { return serves(socket); }));

    kill(beside, SIGKILL);
    EXPECT_EQ(rig.listener->next(), "running");
    EXPECT_EQ(rig.pid(), serving.pid());
    EXPECT_EQ(rig.manager->runningProcess(), serving.pid());
    EXPECT_TRUE(lines.contains("Mirola extension: pid " + std::to_string(serving.pid()) + " (" + program.string() +
                               ") serves " + socket.string() + "; it is the extension"));
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 1");
    EXPECT_EQ(processesRunning(program), 1);
    EXPECT_FALSE(lines.contains("starting it again"));

    // Removed: the one serving ends too.
    EXPECT_EQ(rig.request(RequestKind::deactivate), "finished 0");
    EXPECT_EQ(serving.waitFor(30), 128);
}

// A program that is not the installed build serving the extension's socket
// (the build folder's extension started by hand) is named and left alone:
// an install records the extension but starts nothing into the socket that
// program holds, nor does a look at the extension, and the extension starts
// once that program ends.
TEST(LocalExtensionManager, AnotherProgramServingTheSocketIsNamedAndNothingStartsIntoIt) {
    Rig rig;
    const fs::path socket = rig.dir / "camera.sock";
    const fs::path program = rig.install(socket);
    rig.observe();
    log::CaptureLines lines;
    test::ChildProcess byHand({EXTENSION_STAND_IN}, {"STAND_IN_SOCKET=" + socket.string()});
    ASSERT_TRUE(test::waitFor([&] { return serves(socket); }));
    const std::string named =
        "another program serves the cameras: " + std::to_string(byHand.pid()) + ", " + EXTENSION_STAND_IN;
    const std::string told = "other serves " + std::to_string(byHand.pid()) + " " + EXTENSION_STAND_IN;

    EXPECT_EQ(rig.request(RequestKind::activate), "failed mirola.extension 15");
    EXPECT_EQ(rig.listener->lastDescription, named);
    EXPECT_EQ(rig.listener->next(), told);
    EXPECT_EQ(processesRunning(program), 0);
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 1");
    EXPECT_TRUE(rig.listener->records.at(0).enabled);
    EXPECT_EQ(rig.listener->next(), told);
    EXPECT_EQ(processesRunning(program), 0);
    EXPECT_EQ(rig.manager->runningProcess(), std::nullopt) << "not the extension";
    EXPECT_EQ(lines.count("Mirola extension: " + named + " (" + socket.string() + "); " + program.string() +
                          " is started once it ends"),
              2u)
        << "named by each request";

    const pid_t other = byHand.pid();
    byHand.kill();
    EXPECT_EQ(rig.listener->next(), "running");
    EXPECT_TRUE(process::runs(rig.pid(), program));
    EXPECT_EQ(processesRunning(program), 1);
    EXPECT_TRUE(lines.contains("Mirola extension: pid " + std::to_string(other) + ", which served the cameras, ended"));
}

TEST(LocalExtensionManager, RefusalsAreErrorsOfItsDomain) {
    struct Case {
        fs::path executable;
        std::string identifier;
        int64_t code;
    };
    fs::path files = fs::temp_directory_path() / ("extmgr-files-" + std::to_string(getpid()));
    fs::create_directories(files);
    std::ofstream(files / "plain") << "not a program";
    fs::permissions(files / "plain", fs::perms(0644));
    std::ofstream(files / "garbage") << "\x7f" << "ELF garbage";
    fs::permissions(files / "garbage", fs::perms(0755));
    const Case cases[] = {
        {"/nonexistent/mirola-camera", id, code::missingExecutable},
        {files / "plain", id, code::missingExecutable},
        {files / "garbage", id, code::startFailed},  // the failed exec is told back, not taken for a start
        {EXTENSION_STAND_IN, "ex.other", code::unknownExtension},
    };
    for (const auto& c : cases) {
        Rig rig(c.executable);
        EXPECT_EQ(rig.request(RequestKind::activate, c.identifier), "failed mirola.extension " + std::to_string(c.code));
        EXPECT_FALSE(fs::exists(rig.record));
    }
    fs::remove_all(files);
    // A record that is not ours to read counts as none.
    Rig rig;
    fs::create_directories(rig.record.parent_path());
    std::ofstream(rig.record) << "{\"identifier\":1}";
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 0");
    EXPECT_EQ(rig.request(RequestKind::activate), "finished 0");
}

}  // namespace
}  // namespace mirola::ext
