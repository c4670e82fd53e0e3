/*
 * Maps the recorder's state to a button state, tile marks and sentences, keeping nothing between
 * calls except one cached label. bar() and mark() go by the state's kind; line() does too, and for
 * a failed take it gets its sentence from words() and decides whether the folder goes with it. The
 * switches have no default case, so a value they do not list reaches the return after them.
 */
#include "Sources/Vantry/RecordLook.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "Sources/Words/DesktopWords.h"

namespace mirola {

using Kind = RecorderState::Kind;

TileMark RecordLook::mark(const std::string& device) const {
    if (!busyRecording()) return TileMark::none;
    // Entries may be left in marks after a take; the test above hides them. A device without an
    // entry has no mark.
    auto it = marks.find(device);
    return it == marks.end() ? TileMark::none : it->second;
}

bool RecordLook::busyRecording() const { return state.kind == Kind::recording || state.kind == Kind::saving; }

namespace RecordWords {

Bar bar(const RecordLook& look) {
    switch (look.state.kind) {
    case Kind::saving: return Bar::saving;
    case Kind::recording: return Bar::stop;
    // A saved or failed take counts like idle, so its result does not block the next one.
    // canRecord is not looked at while a take records, so Stop stays available.
    case Kind::idle:
    case Kind::saved:
    case Kind::failed: break;
    }
    return look.canRecord ? Bar::record : Bar::nothing;
}

std::string clock(double seconds) {
    // A clock set back gives a negative time: it shows 0:00.
    const double whole = std::trunc(seconds);
    // NaN and infinity become 0 as well. The cap keeps the cast in range, since converting a
    // double too large for int64_t is undefined.
    const int64_t s = std::isfinite(whole) && whole > 0 ? int64_t(std::min(whole, 9.0e15)) : 0;
    char text[32];
    // 3725.8 seconds is cut to 3725, which gives 62 and 5, shown as "62:05". Even the capped value
    // has 15 digits of minutes and fits the buffer.
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
    return text;
}

namespace {

// A take file as the line names it: its base name after the take's stamp,
// "Program" or "Camera 2 (Front)".
std::string shortName(const std::string& file) {
    const std::string dash = " \u2013 ";
    const size_t at = file.find(dash);
    // Cuts after the first dash, so a later one inside the camera's name is kept: "Take 3 – Camera
    // 2 (Front)" gives "Camera 2 (Front)". A name without the dash is returned whole.
    return at == std::string::npos ? file : file.substr(at + dash.size());
}

// "A", "A and B"; more are counted, so the line stays one line.
std::string listed(const std::vector<std::string>& files) {
    if (files.size() > 2) return std::to_string(files.size()) + " files";
    std::string out;
    for (size_t i = 0; i < files.size(); ++i) out += (i > 0 ? " and " : "") + shortName(files[i]);
    return out;
}

}  // namespace

std::string words(const RecordFailure& failure, const std::string& shownRoot) {
    switch (failure.kind) {
    case RecordFailure::Kind::keptInParts:
        return "Some files couldn't be finished. Mirola fixes them when it next opens.";
    case RecordFailure::Kind::notMoved:
        // The reason goes in brackets before the full stop; an empty one leaves just the full
        // stop, not empty brackets.
        return "Some files couldn't be moved out of the take's .parts folder" +
               (failure.why.empty() ? std::string(".") : " (" + failure.why + ").");
    case RecordFailure::Kind::diskFull:
        return "Recording stopped: " + desktopWords.computers() + " disk is full. " +
               (failure.folder ? "What was recorded is kept." : "Nothing was recorded.");
    case RecordFailure::Kind::noFolder: return "Can't record: " + shownRoot + " can't be written.";
    case RecordFailure::Kind::nothingRecorded: return "Nothing was recorded.";
    case RecordFailure::Kind::tooBusy:
        return "Saved to " + shownRoot + ", but " + listed(failure.files) + " lost pictures: " +
               std::string(desktopWords.computer) + " was too busy.";
    }
    return {};
}

const std::string& showInFileManager() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::string text = "Show in " + std::string(desktopWords.fileManager);
    return text;
}

std::optional<Line> line(const RecordLook& look, const std::string& shownRoot) {
    const auto& s = look.state;
    if (s.kind == Kind::saved) return Line{"Saved to " + shownRoot, s.folder};
    // A failed state without its failure gives no line, since there is nothing to word.
    if (s.kind != Kind::failed || !s.failure) return std::nullopt;
    const RecordFailure& f = *s.failure;
    // The button only where a folder with something in it is left.
    const bool reveal = f.kind == RecordFailure::Kind::keptInParts || f.kind == RecordFailure::Kind::notMoved ||
                        f.kind == RecordFailure::Kind::diskFull || f.kind == RecordFailure::Kind::tooBusy;
    // A full disk is among the kinds above, yet its folder can be empty; the line then carries no
    // folder and so gets no button.
    return Line{words(f, shownRoot), reveal ? f.folder : std::nullopt};
}

std::string_view markText(TileMark mark) {
    switch (mark) {
    case TileMark::none: return {};
    case TileMark::rec: return "REC";
    case TileMark::noPhoneCopy: return "No phone copy";
    case TileMark::phoneFull: return "Phone copy stopped: full";
    case TileMark::phoneFailed: return "Phone copy stopped";
    }
    return {};
}

std::string_view choiceText(RecordChoice choice) {
    switch (choice) {
    case RecordChoice::programAndCameras: return "Program and each camera";
    case RecordChoice::programOnly: return "Program only";
    case RecordChoice::camerasOnly: return "Each camera only";
    }
    return {};
}

std::optional<std::string> roomWarning(int64_t minutes) {
    // 9 gives a warning and 10 gives none. There is no lower limit: 0 reads "Room for about 0
    // minutes. Record anyway?"
    if (minutes > 9) return std::nullopt;
    return "Room for about " + std::to_string(minutes) + " minutes. Record anyway?";
}

}  // namespace RecordWords

}  // namespace mirola
