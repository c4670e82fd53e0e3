#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Platform/Text/Text.h"
#include "tests/Support/ChildProcess.h"

namespace mirola {
namespace {

namespace fs = std::filesystem;

// --help is a question, not a mistake: the usage on standard output, exit 0,
// and nothing started or written (the camera extension would serve its
// cameras, the picture tools would take it for their output folder).
TEST(ToolHelp, EveryProgramAnswersHelpWithItsUsageAndExitsZero) {
    char tmpl[] = "/tmp/mirola-help-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::vector<std::string> programs{MIROLA_PROGRAMS};
    for (const std::string& program : programs) {
        const std::string name = fs::path(program).filename().string();
        test::ChildProcess run({program, "--help"}, {std::string("MIROLA_HOME=") + tmpl}, test::ChildProcess::Talk{});
        const std::string first = run.readLine();
        EXPECT_NE(text::lowerAscii(first).find(name), std::string::npos) << name << " said: " << first;
        EXPECT_EQ(run.waitFor(60), 0) << name;
    }
    EXPECT_TRUE(fs::is_empty(tmpl)) << "a program wrote into its home";
    fs::remove_all(tmpl);
}

}  // namespace
}  // namespace mirola
