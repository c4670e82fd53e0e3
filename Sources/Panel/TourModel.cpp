#include "Sources/Panel/TourModel.h"

#include <algorithm>

namespace mirola {

namespace {
// The menu-bar words, except where takes go: this desktop keeps them in the
// videos folder, which the other computers' record card names.
std::vector<TourCard> cardsHere() {
    auto cards = TourWords::computerCards(true, true);
    const auto videos = TourWords::computerCards(false, true);
    for (auto& card : cards)
        if (card.id == TourCardID::record) card = videos.back();
    return cards;
}
}  // namespace

TourModel::TourModel() : cards_(cardsHere()) {}

void TourModel::setIndex(int index) {
    index = std::clamp(index, 0, int(cards_.size()) - 1);
    if (index == index_) return;
    index_ = index;
    changes_.notify();
}

std::string TourModel::dotsLabel() const {
    return "Card " + std::to_string(index_ + 1) + " of " + std::to_string(cards_.size());
}

}  // namespace mirola
