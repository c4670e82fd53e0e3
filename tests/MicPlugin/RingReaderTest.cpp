// The plug-in's ring reader and read rule against a real ring file written by
// the app's writer, on simulated time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "tests/MicPlugin/MicPluginRig.h"

namespace mirola::test {
namespace {
namespace fs = std::filesystem;

using RingReaderTest = MicPluginTest;

uint32_t fileWord(const fs::path& p, off_t offset) {
    int fd = ::open(p.c_str(), O_RDONLY);
    uint32_t v = 0;
    EXPECT_EQ(pread(fd, &v, 4, offset), 4);
    ::close(fd);
    return v;
}

void putFileWord(const fs::path& p, off_t offset, uint32_t v) {
    int fd = ::open(p.c_str(), O_RDWR);
    EXPECT_EQ(pwrite(fd, &v, 4, offset), 4);
    ::close(fd);
}

TEST_F(RingReaderTest, SteadyWriterIsHeardWithoutGapsAtAFixedLag) {
    ShmAudio writer(ringPath_);
    writer.setup();
    auto before = micStatus();
    startCapture(512);
    run(1000, &writer);  // 10 s

    auto after = micStatus();
    EXPECT_EQ(after["attached"], 1);
    EXPECT_EQ(after["rw"], 1);
    EXPECT_EQ(after["epoch"], before["epoch"] + 1);
    EXPECT_EQ(after["underruns"], before["underruns"]);
    EXPECT_EQ(after["skips"], before["skips"]);
    EXPECT_EQ(after["resyncs"], before["resyncs"]);
    EXPECT_EQ(channelMismatch_, 0u);

    RampShape s = shape();
    EXPECT_EQ(s.jumps, 0u);
    EXPECT_EQ(s.gaps, 0u);
    // Silence only while the lag builds up behind the first marked frame.
    EXPECT_GT(s.leadingSilence, 0u);
    EXPECT_LT(s.leadingSilence, 12000u);
    EXPECT_EQ(s.leadingSilence + s.soundFrames, recorded_.size());
    // The trail behind the newest written frame stays within the lag window.
    const uint32_t written = writer.writeIndex();
    const uint32_t readEnd = uint32_t(after["readend"]);
    EXPECT_GE(written - readEnd, 512u);
    EXPECT_LE(written - readEnd, 12000u + 960u);
    // The read index in the file is the copied position: the mirror end.
    EXPECT_EQ(fileWord(ringPath_, 16), uint32_t(after["mirror"]));
}

TEST_F(RingReaderTest, RingAppearingLateIsAttachedWithinASecond) {
    auto before = micStatus();
    startCapture(512);
    run(250);  // 2.5 s without a ring
    auto waiting = micStatus();
    EXPECT_EQ(waiting["attached"], 0);
    EXPECT_EQ(waiting["err"], ENOENT);
    EXPECT_EQ(waiting["tries"], before["tries"] + 3) << "at the start, then once a second";
    EXPECT_GT(waiting["invalid"], before["invalid"] + 200);
    EXPECT_EQ(shape().soundFrames, 0u);

    size_t heardFrom = recorded_.size();
    ShmAudio writer(ringPath_);
    writer.setup();
    run(400, &writer);
    auto after = micStatus();
    EXPECT_EQ(after["attached"], 1);
    RampShape s = shape(heardFrom);
    EXPECT_LE(s.leadingSilence, 48000u + 12000u);
    EXPECT_EQ(s.jumps, 0u);
    EXPECT_EQ(s.gaps, 0u);
}

TEST_F(RingReaderTest, RecreatedRingReplacesTheOldOne) {
    auto first = std::make_unique<ShmAudio>(ringPath_);
    first->setup();
    startCapture(512);
    run(300, first.get());
    auto attached = micStatus();
    ASSERT_EQ(attached["attached"], 1);
    size_t firstEnd = recorded_.size();

    // The app starts again: a new file at the same path, written from scratch.
    fs::remove(ringPath_);
    ShmAudio second(ringPath_);
    second.setup();
    rampNext_ = 30000;
    run(400, &second);
    auto after = micStatus();
    EXPECT_EQ(after["attached"], 1);
    EXPECT_EQ(after["epoch"], attached["epoch"] + 1);
    EXPECT_EQ(fileWord(ringPath_, 16), uint32_t(after["mirror"])) << "the reader writes into the new file";

    RampShape before = shape();
    RampShape later = shape(firstEnd + 48000 + 12000);
    EXPECT_EQ(later.leadingSilence, 0u) << "heard again within a second and the lag";
    EXPECT_EQ(later.jumps + later.gaps, 0u);
    EXPECT_LE(before.jumps, 1u);  // where the new ramp begins
}

TEST_F(RingReaderTest, RingCutShortIsLeftAndAttachedAgainOnceWhole) {
    auto first = std::make_unique<ShmAudio>(ringPath_);
    first->setup();
    startCapture(512);
    run(200, first.get());
    auto attached = micStatus();
    ASSERT_EQ(attached["attached"], 1);

    fs::resize_file(ringPath_, 1000);
    run(1);
    auto cut = micStatus();
    EXPECT_EQ(cut["attached"], 0);
    EXPECT_EQ(cut["err"], -2);
    size_t cutFrom = recorded_.size();
    run(150);
    EXPECT_EQ(shape(cutFrom + 512).soundFrames, 0u) << "nothing plays from a broken ring";

    // The app sets the ring up again: the same file, whole.
    ShmAudio again(ringPath_);
    again.setup();
    size_t wholeFrom = recorded_.size();
    run(300, &again);
    auto whole = micStatus();
    EXPECT_EQ(whole["attached"], 1);
    EXPECT_EQ(whole["err"], 0);
    EXPECT_GT(whole["epoch"], attached["epoch"]);
    RampShape s = shape(wholeFrom);
    EXPECT_LE(s.leadingSilence, 48000u + 12000u);
    EXPECT_GT(s.soundFrames, 0u);
    EXPECT_EQ(s.jumps + s.gaps, 0u);
}

TEST_F(RingReaderTest, FilesThatAreNotAGoodRingAreNotAttached) {
    const fs::path elsewhere = home_ / "good.shm";
    struct Case {
        const char* what;
        std::function<void()> make;
        long long error;
    } cases[] = {
        {"symbolic link to a good ring",
         [&] {
             ShmAudio good(elsewhere);
             good.setup();
             fs::create_symlink(elsewhere, ringPath_);
         },
         ELOOP},
        {"one byte short",
         [&] {
             ShmAudio ring(ringPath_);
             ring.setup();
             fs::resize_file(ringPath_, MicRing::fileBytes - 1);
         },
         -2},
        {"version 1",
         [&] {
             ShmAudio ring(ringPath_);
             ring.setup();
             putFileWord(ringPath_, 4, 1);
         },
         -3},
        {"a named pipe", [&] { mkfifo(ringPath_.c_str(), 0600); }, -1},
        {"a folder", [&] { fs::create_directory(ringPath_); }, EISDIR},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ringPath_);
        fs::remove_all(elsewhere);
        c.make();
        startCapture(512);
        run(5);
        auto status = micStatus();
        EXPECT_EQ(status["attached"], 0);
        EXPECT_EQ(status["err"], c.error);
        capture_->stop();
    }
    if (getuid() == 0) {
        // Someone else's ring could feed our microphone: refused.
        fs::remove_all(ringPath_);
        {
            ShmAudio ring(ringPath_);
            ring.setup();
        }
        ASSERT_EQ(chown(ringPath_.c_str(), 65534, 65534), 0);
        startCapture(512);
        run(5);
        EXPECT_EQ(micStatus()["attached"], 0);
        EXPECT_EQ(micStatus()["err"], -5);
    }
}

TEST_F(RingReaderTest, CorruptHeaderSilencesAndRepairStartsANewEpoch) {
    ShmAudio writer(ringPath_);
    writer.setup();
    startCapture(512);
    run(100, &writer);
    auto good = micStatus();
    ASSERT_EQ(good["attached"], 1);

    putFileWord(ringPath_, 0, 0x12345678);
    size_t corruptFrom = recorded_.size();
    run(50);
    auto corrupt = micStatus();
    EXPECT_EQ(corrupt["attached"], 1) << "the file stays open";
    EXPECT_EQ(corrupt["err"], -3);
    EXPECT_GE(corrupt["invalid"], good["invalid"] + 40);
    EXPECT_EQ(shape(corruptFrom + 1024).soundFrames, 0u);

    putFileWord(ringPath_, 0, MicRing::magic);
    size_t repairedFrom = recorded_.size();
    run(100, &writer);
    auto repaired = micStatus();
    EXPECT_EQ(repaired["err"], 0);
    EXPECT_EQ(repaired["epoch"], good["epoch"] + 1);
    RampShape s = shape(repairedFrom);
    EXPECT_GT(s.soundFrames, 30000u);
    EXPECT_EQ(s.jumps + s.gaps, 0u);
}

// Copy passes only take frames that were already there a tick earlier, at
// most one second per pass, and restart when the writer ran a ring ahead.
TEST_F(RingReaderTest, CopyPassesTrailTheWriterByOneTick) {
    ShmAudio writer(ringPath_);
    writer.setup();
    writeRamp(writer, 5000);
    startCapture(512);  // baselines at 5000
    auto base = micStatus();
    EXPECT_EQ(base["mirror"], 5000);
    EXPECT_EQ(fileWord(ringPath_, 16), 5000u);

    struct Step {
        uint32_t write;       // frames written before the tick
        long long mirror;     // mirror end after it
        long long resyncs;    // resyncs counted so far
    } steps[] = {
        {1000, 5000, 0},           // seen, not yet copied
        {0, 6000, 0},              // copied a tick later
        {0, 6000, 0},              // nothing new
        {60000, 6000, 0},          // seen
        {0, 66000, 0},             // copies the last 48000 only, the end jumps
        {100000, 166000, 1},       // more than a ring ahead: new baseline
        {480, 166000, 1},
        {0, 166480, 1},
    };
    long long resyncs0 = base["resyncs"];
    long long epoch0 = base["epoch"];
    for (auto s : steps) {
        if (s.write) writeRamp(writer, s.write);
        run(1);
        auto status = micStatus();
        EXPECT_EQ(status["mirror"], s.mirror) << "after writing " << s.write;
        EXPECT_EQ(status["resyncs"] - resyncs0, s.resyncs);
        EXPECT_EQ(fileWord(ringPath_, 16), uint32_t(s.mirror)) << "read index follows the copy";
    }
    EXPECT_EQ(micStatus()["epoch"], epoch0 + 1);
}

TEST_F(RingReaderTest, UnderrunResumesWithTheNextFrameAndAStallSkipsAhead) {
    ShmAudio writer(ringPath_);
    writer.setup();
    startCapture(512);
    run(200, &writer);
    auto steady = micStatus();

    // The writer pauses for half a second: the reader drains and waits.
    run(50);
    run(200, &writer);
    auto resumed = micStatus();
    EXPECT_EQ(resumed["underruns"], steady["underruns"] + 1);
    RampShape s = shape();
    EXPECT_EQ(s.jumps, 0u) << "nothing repeated, nothing lost";
    EXPECT_EQ(s.gaps, 1u);

    // The IO thread stalls for 0.4 s while the copy passes go on, then runs
    // its late cycles back to back.
    size_t stallFrom = recorded_.size() - 2048;
    for (int i = 0; i < 40; ++i) {
        writeRamp(writer, 480);
        simulatedSystem().setNow(simulatedSystem().now() + kTick);
        simulatedSystem().runDueTimers();
    }
    run(200, &writer);
    auto after = micStatus();
    EXPECT_GE(after["skips"], resumed["skips"] + 1);
    RampShape t = shape(stallFrom);
    EXPECT_EQ(t.leadingSilence, 0u);
    EXPECT_EQ(t.jumps, 1u) << "one jump forward to trail by the lag again";
    // Running late cycles back to back drains the mirror once; it then
    // resumes with the next frame.
    EXPECT_LE(t.gaps, 1u);
}

// After a day the 32-bit frame count wraps and the slot sequence jumps
// (frame 2^32 - 1 sits in slot 23295, frame 0 in slot 0). Both sides use the
// same rule, so the sound goes on without a seam.
TEST_F(RingReaderTest, FrameCountWrapIsSeamless) {
    {
        ShmAudio setup(ringPath_);
        setup.setup();
    }
    int fd = ::open(ringPath_.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t position = 0xFFFFFFFFu - 20000;  // a little under half a second before the wrap
    auto writeFrames = [&](uint32_t count) {
        for (uint32_t i = 0; i < count; ++i, ++position) {
            float v = rampSample(rampNext_++);
            float frame[2] = {v, v};
            ASSERT_EQ(pwrite(fd, frame, 8, off_t(MicRing::slotOffset(position))), 8);
        }
        ASSERT_EQ(pwrite(fd, &position, 4, 12), 4);
    };
    writeFrames(480);
    startCapture(512);
    for (int i = 0; i < 200; ++i) {
        writeFrames(480);
        advanceSimulated(simulatedSystem(), capture_.get(), simulatedSystem().now() + kTick);
    }
    ::close(fd);
    auto status = micStatus();
    EXPECT_LT(uint32_t(status["readend"]), 0x80000000u) << "reading went past the wrap";
    RampShape s = shape();
    EXPECT_GT(s.soundFrames, 48000u);
    EXPECT_EQ(s.jumps + s.gaps, 0u);
}

TEST_F(RingReaderTest, ReadRuleLimitsAndResyncs) {
    ShmAudio writer(ringPath_);
    writer.setup();
    startCapture(512);
    run(100, &writer);
    auto& ops = host_->ops();
    auto before = micStatus();

    AudioServerPlugInIOCycleInfo cycle{};
    std::vector<float> buffer(2 * 100000, 3.0f);
    struct Case {
        const char* what;
        double sampleTime;
        uint32_t frames;
    } cases[] = {
        {"more frames than the ring", 1000, 96001},
        {"absurd sample time", 1e19, 512},
        {"not a number", std::nan(""), 512},
    };
    for (auto c : cases) {
        std::fill(buffer.begin(), buffer.end(), 3.0f);
        cycle.mInputTime.mSampleTime = c.sampleTime;
        ops.DoIOOperation(host_->driver(), kDevice, kStream, 0, kAudioServerPlugInIOOperationReadInput, c.frames,
                          &cycle, buffer.data(), nullptr);
        for (uint32_t i = 0; i < 2 * c.frames; ++i) ASSERT_EQ(buffer[i], 0.0f) << c.what;
    }
    // A sample time far past the mirror end repositions the reader.
    cycle.mInputTime.mSampleTime = 1e9;
    ops.DoIOOperation(host_->driver(), kDevice, kStream, 0, kAudioServerPlugInIOOperationReadInput, 512, &cycle,
                      buffer.data(), nullptr);
    EXPECT_EQ(micStatus()["resyncs"], before["resyncs"] + 1);
    EXPECT_EQ(micStatus()["frames"], before["frames"]);
}

}  // namespace
}  // namespace mirola::test
