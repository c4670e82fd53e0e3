// Real inotify on real folders: each way the file can change reaches the
// handler, also when its folders come, go and come back.
#include "Platform/Dispatch/FileWatch.h"

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace mirola {
namespace {

namespace fs = std::filesystem;

bool eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }

class FileWatchTest : public ::testing::Test {
protected:
    FileWatchTest() {
        char tmpl[] = "/tmp/mirola-filewatch-XXXXXX";
        dir = mkdtemp(tmpl);
    }
    ~FileWatchTest() override {
        watch.reset();
        SerialQueue::settle(queue);
        fs::remove_all(dir);
    }
    // Each handler run records what the file holds then.
    void follow(const fs::path& file) {
        watch = FileWatch::create(queue, file, [this, file] {
            std::ifstream in(file);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            std::lock_guard l(lock);
            seen = fs::exists(file) ? text : "(none)";
        });
        ASSERT_TRUE(watch);
    }
    bool sees(const std::string& text) {
        return eventually([&] {
            std::lock_guard l(lock);
            return seen == text;
        });
    }

    fs::path dir;
    std::shared_ptr<SerialQueue> queue = SerialQueue::create("file-watch-test");
    std::shared_ptr<FileWatch> watch;
    std::mutex lock;
    std::string seen;
};

TEST_F(FileWatchTest, EachWayTheFileChangesIsTold) {
    const fs::path file = dir / "defaults.json";
    follow(file);
    struct Step {
        const char* what;
        std::function<void()> change;
        const char* seen;
    };
    const Step steps[] = {
        {"made", [&] { write(file, "1"); }, "1"},
        {"written in place", [&] { write(file, "2"); }, "2"},
        {"replaced by a rename", [&] { write(dir / "tmp", "3"), fs::rename(dir / "tmp", file); }, "3"},
        {"removed", [&] { fs::remove(file); }, "(none)"},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        s.change();
        EXPECT_TRUE(sees(s.seen));
    }
}

TEST_F(FileWatchTest, FoldersMadeLaterAreFollowedInto) {
    const fs::path file = dir / "a" / "b" / "Info.json";
    follow(file);
    fs::create_directories(dir / "a" / "b");
    write(file, "in");
    EXPECT_TRUE(sees("in"));
    fs::remove_all(dir / "a");
    EXPECT_TRUE(sees("(none)"));
    // Made again elsewhere and moved into place whole, as an installer does.
    fs::create_directories(dir / "staged" / "b");
    write(dir / "staged" / "b" / "Info.json", "again");
    fs::rename(dir / "staged", dir / "a");
    EXPECT_TRUE(sees("again"));
}

// A folder of the path moved away and moved back whole (`mv`): the watch
// inside it goes along with it, so only the folder above can tell.
TEST_F(FileWatchTest, AFolderOfThePathMovedAwayAndBackIsTold) {
    const fs::path bundle = dir / "HAL" / "Mic.driver";
    const fs::path file = bundle / "Contents" / "Info.json";
    fs::create_directories(file.parent_path());
    write(file, "here");
    follow(file);
    fs::create_directories(dir / "aside");
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        fs::rename(bundle, dir / "aside" / "Mic.driver");
        EXPECT_TRUE(sees("(none)"));
        // Written while away: the watch no longer looks there.
        write(dir / "aside" / "Mic.driver" / "Contents" / "Info.json", ("moved " + std::to_string(round)).c_str());
        fs::rename(dir / "aside" / "Mic.driver", bundle);
        EXPECT_TRUE(sees("moved " + std::to_string(round)));
    }
    // A folder higher up goes the same way.
    fs::rename(dir / "HAL", dir / "aside" / "HAL");
    EXPECT_TRUE(sees("(none)"));
    fs::rename(dir / "aside" / "HAL", dir / "HAL");
    EXPECT_TRUE(sees("moved 1"));
}

// An installer copying a tree makes the next folder while the watch is
// still moving down to the last one: no event tells of it, so the watch
// must look again once it is in place.
TEST_F(FileWatchTest, FoldersMadeWhileTheWatchMovesAreNotMissed) {
    for (int i = 0; i < 300; ++i) {
        const fs::path root = dir / std::to_string(i);
        const fs::path file = root / "a" / "b" / "c" / "Info.json";
        follow(file);
        fs::create_directories(root / "a");
        fs::create_directories(root / "a" / "b");
        fs::create_directories(root / "a" / "b" / "c");
        write(file, std::to_string(i).c_str());
        ASSERT_TRUE(sees(std::to_string(i))) << "round " << i;
    }
}

}  // namespace
}  // namespace mirola
