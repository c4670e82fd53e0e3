/*
 * Holds the tour's position and notifies only on a real move.
 */
#include "Sources/Panel/TourModel.h"

#include <algorithm>

#include "CameraCore/Takes/TakeFolders.h"

namespace mirola {

std::string TourModel::takesFolderShown() { return takesRootShown(takesRoot()); }

TourModel::TourModel(std::string takesFolder) : cards_(TourWords::computerCards(desktopWords, true, takesFolder)) {}

void TourModel::setIndex(int index) {
    // Four cards always exist, so the range is valid: next() on the last asks for 4, gets 3 and
    // returns without notifying.
    index = std::clamp(index, 0, int(cards_.size()) - 1);
    if (index == index_) return;
    index_ = index;
    changes_.notify();
}

std::string TourModel::dotsLabel() const {
    return "Card " + std::to_string(index_ + 1) + " of " + std::to_string(cards_.size());
}

}  // namespace mirola
