// A writer process fills the ring with a ramp on a simulated 10 ms clock, the
// recorder process pulls "Mirola Mic" through the plug-in on the same clock,
// and the WAV it writes must hold the ramp without gaps, jumps or drift.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CameraCore/Mic/Ring/MicRing.h"
#include "tests/MicPlugin/RampSignal.h"
#include "tests/Support/ChildProcess.h"

namespace mirola::test {
namespace {
namespace fs = std::filesystem;

// Takes away the capabilities that let root open any file for writing, so a
// read-only ring stays read-only for the child even when tests run as root.
bool dropFileOverrides() {
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
        if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
    }
    return true;
}

bool canDropFileOverrides() {
    pid_t probe = fork();
    if (probe == 0) _exit(dropFileOverrides() ? 0 : 1);
    int status = 0;
    waitpid(probe, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Run in the child: as root, gives up the rights that would let it write a
// read-only file.
bool dropFileOverridesAsRoot() { return geteuid() != 0 || dropFileOverrides(); }

// A child spoken to over its standard input and output; with readOnlyFiles,
// one that cannot write a file its mode forbids, even as root.
ChildProcess::Talk talking(bool readOnlyFiles) {
    return {readOnlyFiles ? dropFileOverridesAsRoot : nullptr};
}

std::map<std::string, long long> keyValues(const std::string& text) {
    std::map<std::string, long long> values;
    std::istringstream in(text);
    std::string pair;
    while (in >> pair) {
        auto eq = pair.find('=');
        if (eq != std::string::npos && eq + 1 < pair.size()) {
            values[pair.substr(0, eq)] = std::strtoll(pair.c_str() + eq + 1, nullptr, 10);
        }
    }
    return values;
}

struct Wav {
    uint16_t format = 0;
    uint16_t channels = 0;
    uint32_t rate = 0;
    uint16_t bits = 0;
    std::vector<int16_t> left;
    size_t channelMismatch = 0;
};

Wav readWav(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Wav w;
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVEfmt ", 8) != 0) {
        return w;
    }
    std::memcpy(&w.format, &b[20], 2);
    std::memcpy(&w.channels, &b[22], 2);
    std::memcpy(&w.rate, &b[24], 4);
    std::memcpy(&w.bits, &b[34], 2);
    uint32_t dataBytes;
    std::memcpy(&dataBytes, &b[40], 4);
    if (w.channels != 2 || w.bits != 16 || 44 + size_t{dataBytes} != b.size()) return w;
    for (size_t off = 44; off + 4 <= b.size(); off += 4) {
        int16_t l;
        int16_t r;
        std::memcpy(&l, &b[off], 2);
        std::memcpy(&r, &b[off + 2], 2);
        w.left.push_back(l);
        if (l != r) ++w.channelMismatch;
    }
    return w;
}

uint32_t readIndexOf(const fs::path& ring) {
    std::ifstream in(ring, std::ios::binary);
    in.seekg(16);
    uint32_t v = 0;
    in.read(reinterpret_cast<char*>(&v), 4);
    return v;
}

class EndToEndTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/mirola-e2e-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        home_ = tmpl;
        setenv("MIROLA_HOME", tmpl, 1);
        setenv("MIROLA_LOG_SYSLOG", "0", 1);
    }
    void TearDown() override { fs::remove_all(home_); }
    fs::path home_;
};

TEST_P(EndToEndTest, AMinuteOfRampArrivesWhole) {
    const bool readOnly = GetParam();
    if (readOnly && geteuid() == 0 && !canDropFileOverrides()) {
        GTEST_SKIP() << "cannot run a child without root's file rights";
    }
    ChildProcess writer({MIROLA_RAMP_WRITER_PATH}, talking(false));
    ASSERT_EQ(writer.readLine(), "ready 1");
    const fs::path ring = home_ / "runtime" / MicRing::fileName;
    if (readOnly) {
        ASSERT_EQ(chmod(ring.c_str(), 0400), 0);
    }

    const fs::path wav = home_ / "take.wav";
    ChildProcess recorder({MIROLA_MIC_RECORD_PATH, "--plugin", MIROLA_MIC_PLUGIN_PATH, "--simulated", "--seconds",
                           "60", wav.string()},
                          talking(readOnly));
    const uint64_t wanted = 60 * 48000;
    uint64_t recorded = 0;
    int ticks = 0;
    while (recorded < wanted && ticks < 7000) {
        ASSERT_EQ(writer.ask("write 480").rfind("ok ", 0), 0u);
        std::string answer = recorder.ask("tick 10");
        ASSERT_EQ(answer.rfind("ok ", 0), 0u) << answer;
        recorded = std::strtoull(answer.c_str() + 3, nullptr, 10);
        ++ticks;
    }
    std::string done = recorder.readLine();
    ASSERT_EQ(done.rfind("done 2880000 frames", 0), 0u) << done;
    EXPECT_EQ(recorder.wait(), 0);
    writer.ask("exit");
    EXPECT_EQ(writer.wait(), 0);

    auto status = keyValues(done.substr(done.find('(') + 1));
    EXPECT_EQ(status["attached"], 1);
    EXPECT_EQ(status["rw"], readOnly ? 0 : 1);
    EXPECT_EQ(status["underruns"], 0);
    EXPECT_EQ(status["skips"], 0);
    EXPECT_EQ(status["resyncs"], 0);
    if (readOnly) {
        EXPECT_EQ(readIndexOf(ring), 0u) << "a read-only reader never writes its index";
    } else {
        EXPECT_GT(readIndexOf(ring), 2800000u);
    }

    Wav w = readWav(wav);
    EXPECT_EQ(w.format, 1);
    EXPECT_EQ(w.rate, 48000u);
    ASSERT_EQ(w.left.size(), wanted);
    EXPECT_EQ(w.channelMismatch, 0u);
    RampShape shape = shapeOf(w.left);
    // Silence only while the reader's lag first builds up; then every frame
    // follows the one before, to the end of the minute.
    EXPECT_GT(shape.leadingSilence, 0u);
    EXPECT_LT(shape.leadingSilence, 12000u);
    EXPECT_EQ(shape.gaps, 0u);
    EXPECT_EQ(shape.jumps, 0u);
    EXPECT_EQ(shape.leadingSilence + shape.soundFrames, wanted);
}

// A ring the reader may not open is tried once a second, and after three
// refusals only every ten seconds.
TEST_F(EndToEndTest, RefusedRingIsTriedLessOften) {
    if (geteuid() == 0 && !canDropFileOverrides()) GTEST_SKIP() << "cannot run a child without root's file rights";
    ChildProcess writer({MIROLA_RAMP_WRITER_PATH}, talking(false));
    ASSERT_EQ(writer.readLine(), "ready 1");
    const fs::path ring = home_ / "runtime" / MicRing::fileName;
    ASSERT_EQ(chmod(ring.c_str(), 0), 0);
    ChildProcess recorder({MIROLA_MIC_RECORD_PATH, "--plugin", MIROLA_MIC_PLUGIN_PATH, "--simulated", "--seconds",
                           "60", (home_ / "take.wav").string()},
                          talking(true));
    // (seconds of simulated time, attach attempts so far)
    const std::pair<int, long long> expected[] = {{0, 1}, {1, 2}, {2, 3}, {11, 3}, {12, 4}, {22, 5}};
    int second = 0;
    for (auto [at, tries] : expected) {
        for (; second < at; ++second) ASSERT_EQ(recorder.ask("tick 1000").rfind("ok", 0), 0u);
        auto status = keyValues(recorder.ask("status"));
        EXPECT_EQ(status["tries"], tries) << "at " << at << " s";
        EXPECT_EQ(status["err"], EACCES);
        EXPECT_EQ(status["attached"], 0);
    }
    recorder.ask("stop");
    EXPECT_EQ(recorder.wait(), 0);
    writer.ask("exit");
}

// The recorder on the real clock: a short take of silence has its length.
TEST_F(EndToEndTest, RealClockTakeHasTheAskedLength) {
    const fs::path wav = home_ / "short.wav";
    // Without --plugin: the built MirolaMic.driver bundle.
    unsetenv("MIROLA_MIC_PLUGIN");
    ChildProcess recorder({MIROLA_MIC_RECORD_PATH, "--seconds", "0.2", wav.string()}, talking(false));
    std::string done = recorder.readLine();
    EXPECT_EQ(done.rfind("done 9600 frames", 0), 0u) << done;
    EXPECT_EQ(recorder.wait(), 0);
    Wav w = readWav(wav);
    EXPECT_EQ(w.left.size(), 9600u);
    EXPECT_EQ(shapeOf(w.left).soundFrames, 0u) << "no ring, no sound";
}

INSTANTIATE_TEST_SUITE_P(ReaderRights, EndToEndTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ReadOnlyRing" : "ReadWriteRing"; });

}  // namespace
}  // namespace mirola::test
