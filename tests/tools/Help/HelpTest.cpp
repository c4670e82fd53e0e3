#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Text/Text.h"
#include "tests/Support/ServerEnvironment.h"
#include "tests/Support/WaitFor.h"

namespace mirola {
namespace {

namespace fs = std::filesystem;

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a program said and did when run with one word: its exit code (none
// when it still ran after a minute), its standard output and error, and
// whether it wrote into the folder it ran in or into its home.
struct Answer {
    std::optional<int> exit;
    std::string out;
    std::string err;
    bool wroteNothing = false;

    std::string firstLine() const { return text::lowerAscii(out.substr(0, out.find('\n'))); }
};

// `program word` in a folder of its own under `dir`, with a home there too.
Answer ask(const std::string& program, const std::string& word, const fs::path& dir) {
    const fs::path work = dir / "work", home = dir / "home", out = dir / "out", err = dir / "err";
    fs::create_directories(work);
    fs::create_directories(home);
    const std::vector<std::string> env = test::childEnvironment(
        {"MIROLA_HOME=" + home.string(), "HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
         "XDG_DATA_HOME=" + home.string(), "XDG_CACHE_HOME=" + home.string(), "XDG_STATE_HOME=" + home.string()});
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(word.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&files, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&files, work.c_str());
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &files, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&files);
    Answer answer;
    int status = 0;
    if (spawned != 0) {
        answer.exit = 127;
    } else if (!test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    } else {
        answer.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    answer.out = contentOf(out);
    answer.err = contentOf(err);
    answer.wroteNothing = fs::is_empty(work) && fs::is_empty(home);
    return answer;
}

std::string nameOf(const std::string& program) { return fs::path(program).filename().string(); }

// A folder of its own under /tmp for one test's runs, gone with it.
struct Scratch {
    fs::path dir;
    Scratch() {
        char tmpl[] = "/tmp/mirola-help-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) dir = tmpl;
    }
    ~Scratch() {
        std::error_code ec;
        if (!dir.empty()) fs::remove_all(dir, ec);
    }
};

// --help is a question, not a mistake: the usage on standard output, exit 0,
// and nothing started or written (the camera extension would serve its
// cameras, the picture tools would take it for their output folder, the
// placeholder's painter for the file it paints, a benchmark for its seconds).
// The programs are every one the build makes for somebody to run, installed
// or not, benchmarks too.
TEST(ToolHelp, EveryProgramAnswersHelpWithItsUsageAndExitsZero) {
    const std::vector<std::string> programs{MIROLA_PROGRAMS};
    std::vector<std::string> names;
    for (const std::string& program : programs) names.push_back(nameOf(program));
    // The list is the build's own: the app and the script installed beside
    // the plug-in are there, so an empty or half-read list cannot pass.
    for (const char* must : {"mirola", "mirola-camera-placeholder", "mirola-mic-helper"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must << " is not listed";
    }

    const Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    for (size_t i = 0; i < programs.size(); ++i) {
        const std::string& name = names[i];
        const Answer a = ask(programs[i], "--help", scratch.dir / name);
        EXPECT_EQ(a.exit, 0) << name;
        // Google Benchmark's own main answers in the library's words, which
        // name no program.
        const bool libraryUsage = a.firstLine().rfind("benchmark [--benchmark_", 0) == 0;
        EXPECT_TRUE(libraryUsage || a.firstLine().find(name) != std::string::npos) << name << " said: " << a.out;
        EXPECT_EQ(a.err, "") << name << " wrote to standard error";
        EXPECT_TRUE(a.wroteNothing) << name << " wrote into the folder it ran in or its home";
    }
}

// A word a benchmark does not take is a mistake, not a number of seconds nor
// a word to leave aside: the usage on standard error, exit 2, and nothing
// started or written (bench_idle took a word for its seconds and started the
// app and its cameras). Google Benchmark's own mains refuse in the library's
// words.
TEST(ToolHelp, EveryBenchmarkRefusesAWordItDoesNotTakeWithItsUsage) {
    const std::vector<std::string> benchmarks{MIROLA_BENCHMARKS};
    if (benchmarks.empty()) GTEST_SKIP() << "this build makes no benchmarks";
    const Scratch scratch;
    ASSERT_FALSE(scratch.dir.empty());
    for (const std::string& program : benchmarks) {
        const std::string name = nameOf(program);
        const Answer a = ask(program, "--no-such-word", scratch.dir / name);
        EXPECT_TRUE(a.wroteNothing) << name << " wrote into the folder it ran in or its home";
        if (a.err.find("unrecognized command-line flag: --no-such-word") != std::string::npos) {
            EXPECT_EQ(a.exit, 1) << name;
            continue;
        }
        EXPECT_EQ(a.exit, 2) << name << " said: " << a.out << a.err;
        EXPECT_NE(a.err.find("usage: " + name + " "), std::string::npos) << name << " said: " << a.err;
        EXPECT_EQ(a.out, "") << name << " wrote to standard output";
    }
}

}  // namespace
}  // namespace mirola
