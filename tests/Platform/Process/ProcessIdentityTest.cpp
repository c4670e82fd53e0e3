// Processes as the app, the camera extension's manager and the camera bus
// judge them, on real child processes whose program files are replaced and
// removed under them as an update does.
#include "Platform/Process/ProcessIdentity.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/Support/ChildProcess.h"
#include "tests/Support/WaitFor.h"

namespace mirola::process {
namespace {
namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/mirola-process-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
};

// A new file in the program's place, as an install puts one.
void replace(const fs::path& program) {
    const fs::path next = program.string() + ".next";
    fs::copy_file(program, next);
    fs::rename(next, program);
}

// The program as the process started it is read as that path also once an
// update replaced or removed its file; a file really named with the
// kernel's mark is no mark.
TEST(Process, AProgramIsReadAsThePathItWasStartedFromAcrossAnUpdate) {
    TempDir dir;
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const fs::path&)> change;
        bool replaced;
    };
    const Case cases[] = {
        {"as started", "sleeper", [](const fs::path&) {}, false},
        {"its file replaced", "sleeper", replace, true},
        {"its file removed", "sleeper", [](const fs::path& p) { fs::remove(p); }, true},
        {"a file really named with the mark", "sleeper (deleted)", [](const fs::path&) {}, false},
        {"that file replaced", "sleeper (deleted)", replace, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path program = dir.path / c.name;
        fs::copy_file("/bin/sleep", program, fs::copy_options::overwrite_existing);
        test::ChildProcess child({program.string(), "600"});
        ASSERT_TRUE(test::waitFor([&] { return programOf(child.pid()) && programOf(child.pid())->path == program; }))
            << "the child did not start " << program;
        c.change(program);
        EXPECT_EQ(programOf(child.pid()), (Program{program, c.replaced}));
        EXPECT_TRUE(runs(child.pid(), program));
        EXPECT_TRUE(runs(child.pid(), dir.path / "." / c.name)) << "compared by the resolved path";
        EXPECT_FALSE(runs(child.pid(), "/bin/sleep"));
    }
    EXPECT_EQ(programOf(getpid()), (Program{fs::read_symlink("/proc/self/exe"), false}));
    EXPECT_EQ(programOf(0), std::nullopt);
    EXPECT_EQ(programOf(-1), std::nullopt);
}

// A process is its pid with its start time: another start time is another
// process, which is neither alive nor signalled; an ended one (still a
// zombie, not yet reaped) is gone.
TEST(Process, AProcessIsItsPidWithItsStartTime) {
    test::ChildProcess child({"/bin/sleep", "600"});
    const auto self = identify(child.pid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->pid, child.pid());
    EXPECT_EQ(startTimeOf(child.pid()), self->started);
    EXPECT_GT(self->started, 0u);
    EXPECT_TRUE(alive(*self));
    EXPECT_TRUE(alive({child.pid(), 0}));

    const Identity earlier{child.pid(), self->started - 1};
    EXPECT_FALSE(alive(earlier));
    EXPECT_FALSE(signal(earlier, SIGTERM));
    EXPECT_EQ(child.waitFor(0), std::nullopt) << "a signal went to the process that has the pid now";

    EXPECT_TRUE(signal(*self, SIGTERM));
    // Not reaped: a zombie, which has ended all the same.
    EXPECT_TRUE(test::waitFor([&] { return !startTimeOf(child.pid()); }));
    EXPECT_FALSE(alive(*self));
    EXPECT_FALSE(identify(child.pid()));
    EXPECT_FALSE(signal(*self, SIGTERM));
    EXPECT_EQ(child.waitFor(10), 128) << "ended by the signal";

    for (pid_t none : {0, -1}) {
        EXPECT_EQ(startTimeOf(none), std::nullopt);
        EXPECT_FALSE(signal({none, 0}, 0));
    }
}

}  // namespace
}  // namespace mirola::process
