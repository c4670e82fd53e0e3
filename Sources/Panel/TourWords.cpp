/*
 * Builds the texts of the tour and the walkthrough from a few facts about the device, and maps
 * card and step ids to stable names and back. Both directions of a mapping read the same table, so
 * they cannot disagree. The builders return fresh lists in display order, with the optional card
 * or step added last, so the ones before it keep their positions.
 */
#include "Sources/Panel/TourWords.h"

#include <array>
#include <utility>

namespace mirola {

namespace {
// Row order is also the order of allCases. The size must match the rows: a slot left unfilled
// would hold camera with an empty name. A new id needs a row here, or rawValue returns an empty
// view for it.
constexpr std::array<std::pair<TourCardID, std::string_view>, 8> cardNames{{
    {TourCardID::camera, "camera"},
    {TourCardID::connect, "connect"},
    {TourCardID::several, "several"},
    {TourCardID::host, "host"},
    {TourCardID::computerCamera, "computerCamera"},
    {TourCardID::computerConnect, "computerConnect"},
    {TourCardID::vantry, "vantry"},
    {TourCardID::record, "record"},
}};
// "record" is a name in both tables, so a raw name identifies something only together with the
// kind of id it belongs to.
constexpr std::array<std::pair<VantryStepID, std::string_view>, 4> stepNames{{
    {VantryStepID::layout, "layout"},
    {VantryStepID::bigCamera, "bigCamera"},
    {VantryStepID::preview, "preview"},
    {VantryStepID::record, "record"},
}};
}  // namespace

std::string_view TourCards::rawValue(TourCardID id) {
    for (const auto& [c, n] : cardNames)
        if (c == id) return n;
    return {};
}

std::optional<TourCardID> TourCards::fromRaw(std::string_view raw) {
    for (const auto& [c, n] : cardNames)
        if (n == raw) return c;
    return std::nullopt;
}

const std::vector<TourCardID>& TourCards::allCases() {
    // Built once, on the first call, so the returned reference stays valid for later callers.
    static const std::vector<TourCardID> all = [] {
        std::vector<TourCardID> v;
        for (const auto& [c, n] : cardNames) v.push_back(c);
        return v;
    }();
    return all;
}

std::string_view VantrySteps::rawValue(VantryStepID id) {
    for (const auto& [s, n] : stepNames)
        if (s == id) return n;
    return {};
}

std::optional<VantryStepID> VantrySteps::fromRaw(std::string_view raw) {
    for (const auto& [s, n] : stepNames)
        if (n == raw) return s;
    return std::nullopt;
}

std::vector<TourCard> TourWords::computerCards(const DesktopWords& desktop, bool canRecord,
                                               std::string_view takesFolder) {
    std::vector<TourCard> cards{
        {TourCardID::computerCamera, "Use your phone as a camera",
         "Get Mirola on your iPhone, iPad or Android phone, then pick Mirola Camera and Mirola Mic in your call app."},
        {TourCardID::computerConnect, "Connect in one scan",
         std::string(desktop.openPanel) + " and scan the QR code with the phone."},
        {TourCardID::vantry, "Vantry",
         "When more than one camera is sending, Vantry opens by itself: pick a layout, click a camera to make it the "
         "big one. Your computer\u2019s own camera can join too."},
    };
    // Without recording the tour ends at the Vantry card, with three cards instead of four.
    if (canRecord) {
        cards.push_back({TourCardID::record, "Record",
                         "Press Record in Vantry. Recordings go to " + std::string(takesFolder) + "."});
    }
    return cards;
}

std::vector<TourCard> TourWords::phoneCards(std::string_view noun, bool canHost) {
    // Copied because a string_view cannot be joined to a string with +. A noun of "iPhone" gives
    // "Your iPhone is a camera".
    std::string n(noun);
    std::vector<TourCard> cards{
        {TourCardID::camera, "Your " + n + " is a camera",
         "Mirola sends this " + n + "\u2019s camera and mic to your Mac or PC, as Mirola Camera and Mirola Mic in any call app."},
        {TourCardID::connect, "Connect in one scan",
         "Open Mirola on your computer (free at " + std::string(downloadAddress) +
             ") and scan its QR code, or use a cable."},
        {TourCardID::several, "Several cameras at once",
         "More phones can join the same call as one camera, side by side in a layout."},
    };
    if (canHost) cards.push_back({TourCardID::host, "Host and go live", "An iPad or iPhone can host the other phones, record, or go live."});
    return cards;
}

// `computer` changes only the wording, never the ids or their order; canRecord alone decides
// between three and four steps.
std::vector<VantryStep> TourWords::vantrySteps(bool computer, bool canRecord) {
    std::vector<VantryStep> steps{
        {VantryStepID::layout, "Pick a layout.", "Choose how your cameras share the picture."},
        {VantryStepID::bigCamera, "Choose the big camera.",
         std::string(computer ? "Click" : "Tap") + " a camera to make it big. Drag cameras to swap their spots."},
        {VantryStepID::preview, "What they see.",
         computer ? "This preview is what your call sees through Mirola Camera." : "This preview is what you record or stream."},
    };
    if (canRecord) steps.push_back({VantryStepID::record, "Record", "Record every camera here."});
    return steps;
}

bool VantryWalkthrough::shouldShow(bool seen, int liveCameras, bool busyRecording, bool requested) {
    // A request wins over everything else, even a running recording or fewer than two cameras.
    // Otherwise an unseen walkthrough opens at 2 live cameras but not at 1. Nothing is remembered
    // here, so the caller has to keep `seen`.
    if (requested) return true;
    return !seen && liveCameras >= 2 && !busyRecording;
}

}  // namespace mirola
