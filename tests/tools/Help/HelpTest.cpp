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

// `program --help` in the folder `work`, its output in files beside it; its
// exit code, or none when it still ran after a minute.
std::optional<int> askHelp(const std::string& program, const fs::path& work, const fs::path& home,
                           const fs::path& out, const fs::path& err) {
    const std::vector<std::string> env = test::childEnvironment(
        {"MIROLA_HOME=" + home.string(), "HOME=" + home.string(), "XDG_CONFIG_HOME=" + home.string(),
         "XDG_DATA_HOME=" + home.string(), "XDG_CACHE_HOME=" + home.string(), "XDG_STATE_HOME=" + home.string()});
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("--help"), nullptr};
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
    if (spawned != 0) return 127;
    int status = 0;
    if (!test::waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 60)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// --help is a question, not a mistake: the usage on standard output, exit 0,
// and nothing started or written (the camera extension would serve its
// cameras, the picture tools would take it for their output folder, the
// placeholder's painter for the file it paints). The programs are every one
// the build makes for somebody to run, installed or not.
TEST(ToolHelp, EveryProgramAnswersHelpWithItsUsageAndExitsZero) {
    const std::vector<std::string> programs{MIROLA_PROGRAMS};
    std::vector<std::string> names;
    for (const std::string& program : programs) names.push_back(fs::path(program).filename().string());
    // The list is the build's own: the app and the script installed beside
    // the plug-in are there, so an empty or half-read list cannot pass.
    for (const char* must : {"mirola", "mirola-camera-placeholder", "mirola-mic-helper"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), must), names.end()) << must << " is not listed";
    }

    char tmpl[] = "/tmp/mirola-help-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const fs::path dir = tmpl;
    for (size_t i = 0; i < programs.size(); ++i) {
        const std::string& name = names[i];
        const fs::path work = dir / name / "work", home = dir / name / "home";
        fs::create_directories(work);
        fs::create_directories(home);
        const fs::path out = dir / name / "out", err = dir / name / "err";
        EXPECT_EQ(askHelp(programs[i], work, home, out, err), 0) << name;
        const std::string said = contentOf(out);
        const std::string first = said.substr(0, said.find('\n'));
        EXPECT_NE(text::lowerAscii(first).find(name), std::string::npos) << name << " said: " << said;
        EXPECT_EQ(contentOf(err), "") << name << " wrote to standard error";
        EXPECT_TRUE(fs::is_empty(work)) << name << " wrote into the folder it ran in";
        EXPECT_TRUE(fs::is_empty(home)) << name << " wrote into its home";
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mirola
