// `cmake --install` into a prefix, as `./run` installs into ~/.local: bin
// holds programs only, the camera extension's data lies in lib/mirola with
// the microphone plug-in, and the installed copies find what they need
// there, not in the build.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "Shared/CameraContract.h"
#include "tests/EndToEnd/Phone/PhoneRun.h"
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

}  // namespace
}  // namespace mirola
