#include "Platform/ExtensionManager/ExtensionManager.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "Platform/Dispatch/SerialQueue.h"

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
        if (auto pid = manager->runningProcess()) kill(*pid, SIGKILL);
        fs::remove_all(dir);
    }
    std::string request(RequestKind kind, std::string identifier = id) {
        manager->submit(kind, std::move(identifier), queue, listener);
        return listener->next();
    }
    pid_t pid() const { return LocalExtensionManager::readRecord(record).value().pid; }
};

bool endsSoon(pid_t pid) {
    for (int i = 0; i < 500 && runsExecutable(pid, EXTENSION_STAND_IN); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !runsExecutable(pid, EXTENSION_STAND_IN);
}

TEST(LocalExtensionManager, ActivationStartsTheExtensionAndAskedReplacementsAreHonoured) {
    Rig rig;
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 0");
    EXPECT_EQ(rig.request(RequestKind::activate), "finished 0");
    pid_t first = rig.pid();
    EXPECT_TRUE(runsExecutable(first, EXTENSION_STAND_IN));
    EXPECT_EQ(rig.manager->runningProcess(), first);
    EXPECT_NE(getsid(first), getsid(0));  // its own session, apart from ours

    // Installed: the manager asks first. Cancelled leaves it running.
    EXPECT_EQ(rig.request(RequestKind::activate), "replacing 7->7");
    EXPECT_EQ(rig.listener->next(), "failed mirola.extension 11");
    EXPECT_EQ(rig.pid(), first);
    EXPECT_TRUE(runsExecutable(first, EXTENSION_STAND_IN));

    // A newer copy that may replace: the old process ends, the new one runs.
    auto newer = std::make_unique<LocalExtensionManager>(rig.record, LocalExtensionManager::Offer{id, "8", EXTENSION_STAND_IN});
    rig.listener->answer = ReplaceAnswer::replace;
    newer->submit(RequestKind::activate, id, rig.queue, rig.listener);
    EXPECT_EQ(rig.listener->next(), "replacing 7->8");
    EXPECT_EQ(rig.listener->next(), "finished 0");
    pid_t second = rig.pid();
    EXPECT_NE(second, first);
    EXPECT_TRUE(endsSoon(first));
    EXPECT_TRUE(runsExecutable(second, EXTENSION_STAND_IN));

    // An enabled extension that died is started again when asked about.
    kill(second, SIGKILL);
    EXPECT_TRUE(endsSoon(second));
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 1");
    EXPECT_EQ(rig.listener->records[0], (ExtensionRecord{id, "8", true, false, false}));
    pid_t third = rig.pid();
    EXPECT_TRUE(runsExecutable(third, EXTENSION_STAND_IN));

    EXPECT_EQ(rig.request(RequestKind::deactivate), "finished 0");
    EXPECT_TRUE(endsSoon(third));
    EXPECT_FALSE(fs::exists(rig.record));
    EXPECT_EQ(rig.request(RequestKind::properties), "properties 0");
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
