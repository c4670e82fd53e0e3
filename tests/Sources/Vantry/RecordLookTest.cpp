/*
 * Checks how the recorder's state becomes what the window shows: the clock, the bar's button, the
 * result line, the marks on tiles and the warning about room. Each function is given plain values
 * and its result compared, mostly from tables, so no recorder runs and no folder is touched. The
 * state decides first; the marks and the permission to record count only in the states that use
 * them.
 */
#include "Sources/Vantry/RecordLook.h"

#include <gtest/gtest.h>

#include <limits>

namespace mirola {
namespace {

using namespace RecordWords;
namespace fs = std::filesystem;
using Kind = RecorderState::Kind;

// Only a path to compare with: nothing here creates it or looks for it on disk.
const fs::path take = "/home/ana/Videos/Mirola/Take 2026-12-15 00.40";
const std::string root = "Videos \u203A Mirola";

// The start time is the present moment, so checks that use this state must not depend on its
// value.
RecorderState recording() { return RecorderState::recording(std::chrono::system_clock::now()); }

TEST(RecordLook, ClockCountsWholeSecondsAndNeverGoesBelowZero) {
    const struct {
        double seconds;
        const char* text;
    } cases[] = {
        {0, "0:00"},       {0.999, "0:00"},  {59.9, "0:59"}, {61, "1:01"},
        {3600, "60:00"},   {36000.5, "600:00"}, {-0.5, "0:00"}, {-3600, "0:00"},
        {std::numeric_limits<double>::quiet_NaN(), "0:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(clock(c.seconds), c.text) << c.seconds;
}

// The permission to record matters only when no take is running: a running take offers stop either
// way. After a saved or failed take, record is offered again as soon as it is allowed.
TEST(RecordLook, BarShowsRecordOnlyWhenAllowedAndStopOrSavingWhileATakeRuns) {
    const struct {
        RecorderState state;
        bool canRecord;
        Bar shows;
    } cases[] = {
        {RecorderState::idle(), false, Bar::nothing},
        {RecorderState::idle(), true, Bar::record},
        {RecorderState::saved(take), true, Bar::record},
        {RecorderState::saved(take), false, Bar::nothing},
        {RecorderState::failed(RecordFailure::noFolder()), true, Bar::record},
        {recording(), false, Bar::stop},
        {recording(), true, Bar::stop},
        {RecorderState::saving(), true, Bar::saving},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bar({c.state, {}, c.canRecord}), c.shows) << int(c.state.kind) << " " << c.canRecord;
}

// Lost pictures are told by name for one or two files and by count for three. A name loses
// everything up to its dash, so "Mirola 5 Mar 14.07 – Camera 2 (Front)" becomes "Camera 2
// (Front)". A failed move reveals the .parts folder and not the take, since the files are still
// there. A full disk with no folder says nothing was recorded and reveals nothing.
TEST(RecordLook, ResultLineSaysHowTheTakeEndedAndShowsAFolderOnlyWhenOneIsLeft) {
    const struct {
        RecorderState state;
        std::optional<std::string> text;
        std::optional<fs::path> reveal;
    } cases[] = {
        {RecorderState::saved(take), "Saved to Videos \u203A Mirola", take},
        {RecorderState::failed(RecordFailure::keptInParts(take)),
         "Some files couldn't be finished. Mirola fixes them when it next opens.", take},
        // A move that failed: the files stay where they are, which is said.
        {RecorderState::failed(RecordFailure::notMoved(take / ".parts", "Permission denied")),
         "Some files couldn't be moved out of the take's .parts folder (Permission denied).", take / ".parts"},
        {RecorderState::failed(RecordFailure::diskFull(take)),
         "Recording stopped: this computer's disk is full. What was recorded is kept.", take},
        {RecorderState::failed(RecordFailure::diskFull(std::nullopt)),
         "Recording stopped: this computer's disk is full. Nothing was recorded.", std::nullopt},
        {RecorderState::failed(RecordFailure::noFolder()), "Can't record: Videos \u203A Mirola can't be written.",
         std::nullopt},
        {RecorderState::failed(RecordFailure::nothingRecorded()), "Nothing was recorded.", std::nullopt},
        {RecorderState::failed(RecordFailure::tooBusy(take, {"Mirola 5 Mar 14.07 \u2013 Camera 2 (Front)"})),
         "Saved to Videos \u203A Mirola, but Camera 2 (Front) lost pictures: this computer was too busy.", take},
        {RecorderState::failed(
             RecordFailure::tooBusy(take, {"Mirola 5 Mar 14.07 \u2013 Program", "Mirola 5 Mar 14.07 \u2013 Camera 1"})),
         "Saved to Videos \u203A Mirola, but Program and Camera 1 lost pictures: this computer was too busy.", take},
        {RecorderState::failed(RecordFailure::tooBusy(take, {"P", "C1", "C2"})),
         "Saved to Videos \u203A Mirola, but 3 files lost pictures: this computer was too busy.", take},
        {RecorderState::idle(), std::nullopt, std::nullopt},
        {recording(), std::nullopt, std::nullopt},
        {RecorderState::saving(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The root is passed in as ready text and appears word for word in the sentences that name
        // the folder.
        const auto shown = line({c.state, {}, true}, root);
        // Stopping here on a mismatch matters: past the next line both optionals are known to hold
        // a value, so *c.text can be read.
        ASSERT_EQ(shown.has_value(), c.text.has_value()) << int(c.state.kind);
        if (!shown) continue;
        EXPECT_EQ(shown->text, *c.text);
        EXPECT_EQ(shown->reveal, c.reveal) << shown->text;
    }
}

TEST(RecordLook, MarksShowOnlyWhileATakeRecordsOrIsSaved) {
    const std::map<std::string, TileMark> marks{{"phone-a", TileMark::rec}, {"phone-b", TileMark::noPhoneCopy}};
    for (const auto& state : {recording(), RecorderState::saving()}) {
        const RecordLook look{state, marks, false};
        EXPECT_TRUE(look.busyRecording());
        EXPECT_EQ(look.mark("phone-a"), TileMark::rec);
        EXPECT_EQ(look.mark("phone-b"), TileMark::noPhoneCopy);
        // A device missing from the map reads as none, the same as one without a mark.
        EXPECT_EQ(look.mark("phone-c"), TileMark::none);
    }
    for (const auto& state : {RecorderState::idle(), RecorderState::saved(take),
                              RecorderState::failed(RecordFailure::nothingRecorded())}) {
        // The same marks are still in the map here, so the state alone has to hide them.
        const RecordLook look{state, marks, true};
        EXPECT_FALSE(look.busyRecording());
        EXPECT_EQ(look.mark("phone-a"), TileMark::none) << int(state.kind);
    }
    EXPECT_EQ(markText(TileMark::phoneFull), "Phone copy stopped: full");
    EXPECT_FALSE(markInLime(TileMark::rec));
    EXPECT_TRUE(markInLime(TileMark::phoneFailed));
}

// The limit lies between 9 and 10 minutes. Zero minutes still asks the question like any other low
// number, and the largest int64_t passes as plenty of room.
TEST(RecordLook, RoomWarningFromNineMinutesDown) {
    EXPECT_EQ(roomWarning(9), "Room for about 9 minutes. Record anyway?");
    EXPECT_EQ(roomWarning(0), "Room for about 0 minutes. Record anyway?");
    EXPECT_FALSE(roomWarning(10));
    EXPECT_FALSE(roomWarning(std::numeric_limits<int64_t>::max()));
}

}  // namespace
}  // namespace mirola
