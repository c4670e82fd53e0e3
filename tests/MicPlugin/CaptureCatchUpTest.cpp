// The host's pull of "Mirola Mic" after the whole process stood still (a
// stopped process, a paused virtual machine) while the clock ran on: the
// late cycles are caught up within a bound, the rest skipped and counted,
// and the sound comes back. On simulated time with the real plug-in.
#include "Platform/Log/Log.h"
#include "tests/MicPlugin/MicPluginRig.h"

namespace mirola::test {
namespace {

using CaptureCatchUpTest = MicPluginTest;

TEST_F(CaptureCatchUpTest, AHalfMinuteStallRunsABoundedCatchUpAndTheSoundComesBack) {
    ShmAudio writer(ringPath_);
    writer.setup();
    startCapture(480);
    run(200, &writer);
    ASSERT_EQ(shape().jumps, 0u);
    const uint64_t ranBefore = capture_->cycles();
    log::CaptureLines lines;

    // Nobody wrote and nobody read for 30 s; then the plug-in's timer and the
    // pull wake to a clock that moved on by that much.
    constexpr uint64_t stall = 30'000'000'000ull;
    simulatedSystem().setNow(simulatedSystem().now() + stall);
    simulatedSystem().runDueTimers();
    capture_->runDue(simulatedSystem().now());

    const uint64_t limit = InputCapture::catchUpLimitNs / kTick;
    const uint64_t ran = capture_->cycles() - ranBefore;
    EXPECT_LE(ran, limit) << "the whole stall run back to back";
    EXPECT_GE(ran, limit - 1) << "the newest half second is still caught up";
    EXPECT_EQ(capture_->skippedCycles() + ran, stall / kTick) << "every cycle either ran or was counted skipped";
    EXPECT_GT(capture_->nextWake(), simulatedSystem().now()) << "on time again";
    EXPECT_TRUE(lines.contains("Mirola Mic: the plug-in's input was 29.5 s behind")) << lines.lines().size();

    // A wake a few cycles late, as a busy machine makes one, is caught up whole.
    const uint64_t skipped = capture_->skippedCycles();
    simulatedSystem().setNow(simulatedSystem().now() + 5 * kTick);
    capture_->runDue(simulatedSystem().now());
    EXPECT_EQ(capture_->skippedCycles(), skipped);

    // The writer goes on: a second later the sound is whole again.
    run(200, &writer);
    RampShape tail = shape(recorded_.size() - 48000);
    EXPECT_EQ(tail.leadingSilence, 0u);
    EXPECT_EQ(tail.gaps, 0u);
    EXPECT_EQ(tail.jumps, 0u);
}

}  // namespace
}  // namespace mirola::test
