/*
 * Builds possessive and capitalised forms of the desktop's words as new strings.
 */
#include "Sources/Words/DesktopWords.h"

namespace mirola {

std::string DesktopWords::computers(std::string_view apostrophe) const {
    return std::string(computer) + std::string(apostrophe) + "s";
}

std::string sentenceStart(std::string_view words) {
    std::string out(words);
    // Only ASCII a to z is raised; "~/.local/bin" or empty text stays unchanged.
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
    return out;
}

}  // namespace mirola
