#pragma once
// What the record controls of the Vantry window show: the bar's record and
// stop button with its clock, the line telling how the last take ended, the
// sheet that asks what to record and the marks on the tiles. Worked out from
// one snapshot of the recorder without any drawing.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "CameraCore/Takes/RecordOrders.h"
#include "CameraCore/Takes/TakeFolders.h"
#include "Sources/Vantry/VantryRecorder.h"

namespace mirola {

struct RecordLook {
    RecorderState state;
    std::map<std::string, TileMark> marks;
    bool canRecord = false;

    static RecordLook of(const VantryRecorder& recorder) {
        return {recorder.state(), recorder.marks(), recorder.canRecord()};
    }
    // A device's mark while a take records or is saved; none otherwise.
    TileMark mark(const std::string& device) const;
    // A take records or is being saved.
    bool busyRecording() const;
    bool operator==(const RecordLook&) const = default;
};

namespace RecordWords {

// The bar's record control.
enum class Bar { nothing, saving, stop, record };
Bar bar(const RecordLook& look);
inline constexpr std::string_view saving = "Saving\u2026";
inline constexpr std::string_view savingLabel = "Saving";
inline constexpr std::string_view stop = "Stop";
inline constexpr std::string_view stopLabel = "Stop recording";
inline constexpr std::string_view stopHelp = "Stop and save the take";
inline constexpr std::string_view record = "Record";
inline constexpr std::string_view recordHelp = "Record a take";

// The running clock, "m:ss"; minutes are not folded into hours.
std::string clock(double seconds);

// The result line: its sentence and the folder its button shows, if any.
// `shownRoot` names the takes folder as the desktop shows it.
struct Line {
    std::string text;
    std::optional<std::filesystem::path> reveal;
    bool operator==(const Line&) const = default;
};
std::optional<Line> line(const RecordLook& look, const std::string& shownRoot);
std::string words(const RecordFailure& failure, const std::string& shownRoot);
// The button that shows the take in the desktop's file manager.
const std::string& showInFileManager();

// The tile mark; empty for none. Marks other than rec are written in lime.
std::string_view markText(TileMark mark);
inline bool markInLime(TileMark mark) { return mark != TileMark::none && mark != TileMark::rec; }

// The record sheet.
inline constexpr std::string_view sheetTitle = "What to record";
inline constexpr std::string_view cancel = "Cancel";
inline constexpr RecordChoice choices[] = {RecordChoice::programAndCameras, RecordChoice::programOnly,
                                           RecordChoice::camerasOnly};
std::string_view choiceText(RecordChoice choice);
// The low-disk warning for a room estimate in whole minutes, shown from 9 down.
std::optional<std::string> roomWarning(int64_t minutes);

}  // namespace RecordWords

}  // namespace mirola
