// Every text the windows, the tray menu and the command line show, read
// through their models in every state they can be in: none of them names
// another platform's machine, folders or tools, and the places this desktop
// has (the tray, the file manager, the install folder) come from its words.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sources/AppCore/AdvancedMenu.h"
#include "Sources/AppCore/CommandLine.h"
#include "Sources/Panel/CameraWindowModel.h"
#include "Sources/Panel/LevelMeter.h"
#include "Sources/Panel/PanelSettingsRows.h"
#include "CameraCore/Phone/RouteWords.h"
#include "Sources/Panel/SetupCopy.h"
#include "Sources/Panel/TourModel.h"
#include "Sources/Vantry/RecordLook.h"
#include "Sources/Vantry/VantryLook.h"
#include "Sources/Words/DesktopWords.h"

namespace mirola {
namespace {

using S = ActivationState;

// The tests loop over these lists by hand, so a new ActivationState, CameraAccess or
// MicDriverStatus value is read by them only once it is added here as well.
constexpr S allStates[] = {S::unknown,   S::notInstalled, S::submitting,   S::needsApproval, S::activated,
                           S::deferred,  S::needsReboot,  S::deactivating, S::failed};
constexpr CameraAccess allAccess[] = {CameraAccess::granted, CameraAccess::notAsked, CameraAccess::refused};
constexpr MicDriverStatus allMicStatus[] = {MicDriverStatus::notBundled, MicDriverStatus::missing,
                                            MicDriverStatus::older, MicDriverStatus::current};

// The failed state with each kind of error: none, the "wrong place" code and another.
std::vector<ActivationSnapshot> allSnapshots() {
    // Nine plain states without an error code, then failed again with codes 3 and 6: eleven
    // snapshots, three of them failed.
    std::vector<ActivationSnapshot> out;
    for (S s : allStates) out.push_back({s, std::nullopt});
    out.push_back({S::failed, 3});
    out.push_back({S::failed, 6});
    return out;
}

// Only the conflict failure carries a detail, a driver's file name; the other two failures are
// built with an empty one, so wording with and without a detail is read.
std::vector<MicInstallPhase> allPhases() {
    using K = MicInstallPhase::Kind;
    using F = MicInstallFailure::Kind;
    return {MicInstallPhase::idle(),
            {K::waitingForPassword, {}},
            {K::restartingSound, {}},
            MicInstallPhase::failed({F::conflict, "Other.driver"}),
            MicInstallPhase::failed({F::notListed, {}}),
            MicInstallPhase::failed({F::other, {}})};
}

// Every camera state with every access and plug-in status, each with the
// other readings off and on.
void forEachDeviceState(const std::function<void(const ActivationSnapshot&, CameraAccess, MicDriverStatus, bool)>& f) {
    // The full product is 11 snapshots x 3 accesses x 4 plug-in statuses x 2 flags, so `f` runs
    // 264 times. Keep `f` cheap and free of state that carries over from one call to the next.
    for (const auto& camera : allSnapshots())
        for (CameraAccess access : allAccess)
            for (MicDriverStatus mic : allMicStatus)
                for (bool on : {false, true}) f(camera, access, mic, on);
}

// Words of the platform the app was first written for.
constexpr std::string_view otherPlatform[] = {"macOS",      "Mac",      "Finder",       "System Settings",
                                              "Applications", "menu bar", "menu-bar",   "Login Items",
                                              "Privacy & Security", "FaceTime", "Movies"};

// ASCII letters only, whatever the locale. Digits, punctuation and the bytes of a multi-byte UTF-8
// character are not letters, so they end a word.
bool letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first word of the other platform in `text`, as a whole word.
std::optional<std::string_view> foreignWord(std::string_view text) {
    // The list's order decides which word is reported, not the place in the text: with both
    // "Finder" and "Mac" present, "Mac" comes back because it stands earlier in the list. The
    // search respects case.
    for (std::string_view word : otherPlatform) {
        // A hit inside a longer word must not hide a later real one, so the search goes on one
        // byte further. In "iMac or Mac" the hit at 1 is rejected for the "i" before it, and the
        // one at 8 is returned.
        for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
            // The checks on `at` and the size keep the index inside the text; a word at the very
            // start or end has no neighbour there and counts as whole.
            const bool before = at > 0 && letter(text[at - 1]);
            const bool after = at + word.size() < text.size() && letter(text[at + word.size()]);
            if (!before && !after) return word;
        }
    }
    return std::nullopt;
}

// Everything one surface shows, each text once, with where it was first seen.
struct Shown {
    // The text is the key and the place is the value. emplace() leaves an existing entry alone, so
    // a text met in hundreds of states is checked and reported once, under the first place that
    // showed it.
    std::map<std::string, std::string> texts;
    void operator()(const std::string& where, std::string_view text) { texts.emplace(std::string(text), where); }

    void expectThisDesktopsWords() const {
        // Without this, a surface that gathered nothing would pass the loop below. A fatal
        // assertion leaves only this helper, so the calling test still runs the checks that
        // follow.
        ASSERT_FALSE(texts.empty());
        // ADD_FAILURE does not stop the loop, so one run lists each offending text, though only
        // the first matching word of each.
        for (const auto& [text, where] : texts)
            if (auto word = foreignWord(text)) ADD_FAILURE() << where << ": \"" << text << "\" names " << *word;
    }
    // Used for the opposite check: a surface that names no place at all has no foreign word
    // either, so the tests also demand that this desktop's own words turn up.
    bool anyContains(std::string_view part) const {
        for (const auto& [text, where] : texts)
            if (text.find(part) != std::string::npos) return true;
        return false;
    }
};

TEST(DesktopWords, TheCheckFindsOtherPlatformsWordsAsWholeWords) {
    EXPECT_EQ(foreignWord("Restart your Mac to finish"), "Mac");
    // The curly apostrophe is a run of non-letter bytes in UTF-8, so "Mac" still ends there.
    EXPECT_EQ(foreignWord("This Mac\u2019s address"), "Mac");
    EXPECT_EQ(foreignWord("Show in Finder"), "Finder");
    EXPECT_EQ(foreignWord("Asking macOS"), "macOS");
    EXPECT_EQ(foreignWord("Click Mirola in the menu bar"), "menu bar");
    EXPECT_EQ(foreignWord("Mac."), "Mac");
    // One near miss for each side: "Machine" and "MacRoute" have a letter after the match, "iMac"
    // has one before it.
    EXPECT_EQ(foreignWord("Machine, iMac, MacRoute"), std::nullopt);
    EXPECT_EQ(foreignWord("this computer's settings"), std::nullopt);
}

TEST(DesktopWords, SetupWizardInEveryState) {
    Shown shown;
    // Takes one set of inputs through the rules as a whole: the inputs give the steps, the steps
    // give the progress line, and each step together with the same inputs gives its copy.
    auto show = [&shown](const SetupRules::Inputs& in) {
        const auto steps = SetupRules::steps(in);
        shown("progress", SetupRules::progress(steps));
        for (const auto& step : steps) {
            // The label holds the step's id and the camera's state, so a failure tells which
            // inputs first produced the text. Microphone phases are not in it.
            const std::string where = "step " + std::to_string(step.id) + " (" + std::string(rawValue(in.camera.state)) +
                                      ")";
            shown(where + " title", step.title);
            shown(where + " status", step.status);
            const SetupCopy copy = SetupCopyRules::copy(step, in);
            shown(where + " heading", copy.heading);
            shown(where + " body", copy.body);
            // A step may have no button; only an existing label is read, as dereferencing an empty
            // optional is undefined.
            if (copy.key) shown(where + " button", *copy.key);
            for (const auto& crumb : copy.breadcrumbs) shown(where + " path", crumb);
        }
    };
    // The camera's states from either copy, then the microphone's, each
    // with the other steps done and not.
    for (bool misplaced : {false, true})
        for (bool done : {false, true})
            for (const auto& camera : allSnapshots())
                for (CameraAccess access : allAccess) {
                    // Fresh inputs each time, so nothing is left over from the previous state. The
                    // loops make 2 x 2 x 11 x 3 = 132 sets.
                    SetupRules::Inputs in;
                    in.misplaced = misplaced;
                    // `done` moves the phone, the call and the microphone status together, so
                    // these loops try all of them finished or none, not the mixtures.
                    in.phoneReady = in.pickedInCall = done;
                    in.micStatus = done ? MicDriverStatus::current : MicDriverStatus::missing;
                    in.camera = camera;
                    in.cameraAccess = access;
                    show(in);
                }
    for (MicDriverStatus mic : allMicStatus)
        for (const auto& phase : allPhases()) {
            // Only the microphone's status and phase are set here and the rest keeps its defaults,
            // which makes 4 x 6 = 24 more sets. Pairs that may never meet in practice, such as a
            // current driver with a failed install, are read too.
            SetupRules::Inputs in;
            in.micStatus = mic;
            in.micPhase = phase;
            show(in);
        }
    shown.expectThisDesktopsWords();
    // These three hold only if the inputs above reach the copy that uses each word, so dropping a
    // loop can fail them without any change in the wording.
    EXPECT_TRUE(shown.anyContains(desktopWords.installFolder)) << "the misplaced copy names where to install";
    EXPECT_TRUE(shown.anyContains(desktopWords.appHome));
    EXPECT_TRUE(shown.anyContains(desktopWords.soundServer));
}

TEST(DesktopWords, PanelSettingsRowsAndPanelWords) {
    Shown shown;
    // One flag drives all the on/off readings at once, so each of the 264 calls shows a panel with
    // everything present or everything absent.
    forEachDeviceState([&](const ActivationSnapshot& camera, CameraAccess access, MicDriverStatus mic, bool flags) {
        PanelState state;
        state.setupNeeded = flags;
        state.launchAtLogin = flags;
        state.pairedPhones = flags ? 3 : 0;
        state.pairingCode = "123 456";
        PanelDetails details;
        details.camera = camera.state;
        details.cameraAccess = access;
        details.micDriver = mic;
        details.phonePresent = details.usingPhone = flags;
        // An absent device and the `listed` text are the two values tried here; the `notListed`
        // text never passes through the rows, so it is added by hand after the loops.
        details.cameraDevice = flags ? std::optional<std::string>(PanelRules::listed) : std::nullopt;
        details.address = flags ? "192.168.1.5" : "";
        for (const auto& section : PanelSettingsRows::sections(state, details)) {
            shown("section", section.title);
            for (const auto& row : section.rows) {
                shown(section.title + " row", row.title);
                shown(section.title + " " + row.title, row.value);
            }
        }
    });
    // No route, Wi-Fi and USB, each while sending and not: six phrases. The empty optional covers
    // a phone that is connected before its route is known to the caller.
    for (auto route : {std::optional<MacRoute>(), std::optional(MacRoute::wifi), std::optional(MacRoute::usb)})
        for (bool sending : {false, true}) shown("phone status", RoutePolicy::connectedWords(sending, route));
    shown("camera", PanelRules::notListed);
    shown.expectThisDesktopsWords();
    // The word is looked up in its sentenceStart() form because anyContains() respects case.
    EXPECT_TRUE(shown.anyContains(sentenceStart(desktopWords.computer)));
}

TEST(DesktopWords, TourMeterAndCameraWindow) {
    Shown shown;
    // The folder goes through takesRootShown() first, so the tour's cards are read with the path
    // in the form meant for showing, not the raw one.
    TourModel tour(takesRootShown("/home/ana/Videos/Mirola"));
    for (const auto& card : tour.cards()) {
        shown("tour title", card.title);
        shown("tour body", card.body);
    }
    for (auto word : {TourWords::settingsRow, TourWords::skip, TourWords::next, TourWords::back, TourWords::done})
        shown("tour button", word);
    for (const auto& step : TourWords::vantrySteps(true, true)) {
        shown("tip title", step.title);
        shown("tip body", step.body);
    }

    // The meter starting, hearing, and each way it can fail.
    const std::function<void(LevelMeter&)> meterStates[] = {
        [](LevelMeter& m) { m.started("Mirola Mic"); },
        [](LevelMeter& m) {
            // update() follows started() with the same device name, so this entry reads the meter
            // while it has a level, where the entry before it stops at the start.
            m.started("Mirola Mic");
            m.update(-20, 1.0, "Mirola Mic");
        },
        [](LevelMeter& m) { m.failed(MeterText::deniedDevice, MeterText::deniedHint()); },
        [](LevelMeter& m) { m.failed(MeterText::noInput); },
        [](LevelMeter& m) { m.failed(MeterText::engineError + std::string("Connection refused")); },
    };
    for (const auto& enter : meterStates) {
        // A new meter for each entry, so the device, readout and hint come from that entry alone
        // and not from a state entered before.
        LevelMeter meter;
        enter(meter);
        shown("meter device", meter.model().device);
        shown("meter readout", meter.model().readout);
        shown("meter hint", meter.model().hint);
    }

    // All eight combinations, including odd ones such as a frame rate while not live, because
    // statusText() takes the three values independently.
    for (bool live : {false, true})
        for (auto fps : {std::optional<int>(), std::optional(30)})
            for (bool connected : {false, true})
                shown("camera window", CameraWindowModel::statusText(live, fps, connected));
    shown.expectThisDesktopsWords();
    EXPECT_TRUE(shown.anyContains(desktopWords.appHome)) << "the tour tells where the panel opens";
}

TEST(DesktopWords, VantryWindowAndRecordViews) {
    Shown shown;
    const std::filesystem::path take = "/home/ana/Videos/Mirola/Take";
    // The states below carry full paths under this same folder, and the record line gets the root
    // beside them, so both must stay in step if the folder is changed.
    const std::string root = takesRootShown("/home/ana/Videos/Mirola");
    const RecorderState states[] = {
        RecorderState::idle(),
        RecorderState::recording(std::chrono::system_clock::now()),
        RecorderState::saving(),
        RecorderState::saved(take),
        RecorderState::failed(RecordFailure::keptInParts(take)),
        RecorderState::failed(RecordFailure::notMoved(take / ".parts", "Permission denied")),
        RecorderState::failed(RecordFailure::diskFull(take)),
        RecorderState::failed(RecordFailure::diskFull(std::nullopt)),
        RecorderState::failed(RecordFailure::noFolder()),
        RecorderState::failed(RecordFailure::nothingRecorded()),
        RecorderState::failed(RecordFailure::tooBusy(take, {"Mirola 5 Mar 14.07 \u2013 Camera 1"})),
    };
    // line() may give nothing for a state, and such a state adds no text. The anyContains() check
    // at the end does not notice a state that went quiet.
    for (const auto& state : states)
        if (auto line = RecordWords::line(RecordLook{state, {}, true}, root)) shown("record line", line->text);
    shown("record line button", RecordWords::showInFileManager());
    for (auto word : {RecordWords::saving, RecordWords::savingLabel, RecordWords::stop, RecordWords::stopLabel,
                      RecordWords::stopHelp, RecordWords::record, RecordWords::recordHelp, RecordWords::sheetTitle,
                      RecordWords::cancel})
        shown("record control", word);
    for (auto mark : {TileMark::rec, TileMark::noPhoneCopy, TileMark::phoneFull, TileMark::phoneFailed})
        shown("tile mark", RecordWords::markText(mark));
    for (auto choice : RecordWords::choices) shown("record sheet", RecordWords::choiceText(choice));
    // When there is no warning for this amount, an empty text is added, which can hold no foreign
    // word.
    shown("record sheet", RecordWords::roomWarning(4).value_or(""));

    shown("window", VantryLook::title);
    shown("window", VantryLook::programLabel);
    for (bool active : {false, true}) shown("pill", VantryLook::pillText(active));
    for (auto kind : allLayoutKinds) shown("layout", VantryLook::layoutName(kind));
    for (auto corner : {Corner::topLeft, Corner::topRight, Corner::bottomLeft, Corner::bottomRight})
        shown("corner", VantryLook::cornerName(corner));
    // One device and three, with automatic switching on and off, so the four hints cover a single
    // source and several.
    for (bool autoOn : {false, true})
        for (size_t devices : {size_t(1), size_t(3)}) shown("hint", VantryLook::hint(autoOn, VantryScene{}, devices));
    shown.expectThisDesktopsWords();
    EXPECT_TRUE(shown.anyContains(desktopWords.fileManager));
}

TEST(DesktopWords, TrayMenuAndCommandLine) {
    Shown shown;
    // A lambda cannot call itself by name, so it is handed to itself as the last argument. The
    // return type is written out because the recursive call comes before one could be deduced.
    auto walk = [&shown](const std::vector<MenuItem>& items, const std::string& where, auto& self) -> void {
        for (const auto& item : items) {
            shown(where, item.title);
            // The path grows with the depth: an entry inside a submenu is reported as "menu > "
            // and the title of its parent. A leaf has no items, which ends the recursion.
            self(item.items, where + " > " + item.title, self);
        }
    };
    // Builds the whole menu 264 times; the repeated titles cost nothing in the report, since Shown
    // keeps one entry for each.
    forEachDeviceState([&](const ActivationSnapshot& camera, CameraAccess access, MicDriverStatus mic, bool flags) {
        MenuInputs in;
        in.extension = camera;
        in.cameraAccess = access;
        in.micDriver = mic;
        in.iphoneCamera = in.iphoneInput = in.micIsIPhone = flags;
        in.deviceListed = flags;
        in.authorization = "authorized";
        in.inputs = {{1, "Mirola Mic", "mirola_virtual_mic"}};
        walk(AdvancedMenu::build(in), "menu", walk);
    });
    for (bool inUse : {false, true}) shown("tray tooltip", StatusLooks::decide(inUse, "Mirola Mic", "Mirola Camera").toolTip);
    // The help is kept as a single text, so a failure prints all of it and names one foreign word;
    // another may turn up once that one is gone.
    shown("mirola --help", CommandLine::usage());
    shown.expectThisDesktopsWords();
    EXPECT_TRUE(shown.anyContains(desktopWords.computer));
}

}  // namespace
}  // namespace mirola
