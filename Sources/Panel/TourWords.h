#pragma once
// Every word of the two guided introductions: the tour's cards, the
// multi-camera walkthrough's steps, their shared button words, and when the
// walkthrough opens by itself. Pure data.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Sources/Words/DesktopWords.h"

namespace mirola {

enum class TourCardID { camera, connect, several, host, computerCamera, computerConnect, vantry, record };
enum class VantryStepID { layout, bigCamera, preview, record };

struct TourCard {
    TourCardID id;
    std::string title;
    std::string body;
    friend bool operator==(const TourCard&, const TourCard&) = default;
};

struct VantryStep {
    VantryStepID id;
    std::string title;
    std::string body;
    friend bool operator==(const VantryStep&, const VantryStep&) = default;
};

namespace TourCards {
std::string_view rawValue(TourCardID id);
// Exact, case-sensitive names only.
std::optional<TourCardID> fromRaw(std::string_view raw);
const std::vector<TourCardID>& allCases();
}  // namespace TourCards

namespace VantrySteps {
std::string_view rawValue(VantryStepID id);
std::optional<VantryStepID> fromRaw(std::string_view raw);
}  // namespace VantrySteps

namespace TourWords {
inline constexpr std::string_view settingsRow = "How to use Mirola";
inline constexpr std::string_view vantryTips = "Vantry tips";
inline constexpr std::string_view skip = "Skip";
inline constexpr std::string_view next = "Next";
inline constexpr std::string_view back = "Back";
inline constexpr std::string_view done = "Done";
// Where the computer app is offered, as the phone tour says it.
inline constexpr std::string_view downloadAddress = "mirola.app";

// The computer app's tour in the words of `desktop`; takes go to
// `takesFolder`, as the desktop shows it ("Videos › Mirola").
std::vector<TourCard> computerCards(const DesktopWords& desktop, bool canRecord, std::string_view takesFolder);
std::vector<TourCard> phoneCards(std::string_view noun, bool canHost);
std::vector<VantryStep> vantrySteps(bool computer, bool canRecord);
}  // namespace TourWords

namespace VantryWalkthrough {
bool shouldShow(bool seen, int liveCameras, bool busyRecording, bool requested);
}  // namespace VantryWalkthrough

}  // namespace mirola
