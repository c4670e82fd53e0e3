#pragma once
// The tour's four cards and the one shown. Main queue.
#include <string>
#include <vector>

#include "Sources/Panel/TourWords.h"
#include "Sources/Vantry/Observers.h"

namespace mirola {

class TourModel {
public:
    // Where takes go, as the desktop shows it: the recorder's folder
    // (MIROLA_TAKES_DIR, else the user's videos folder).
    static std::string takesFolderShown();

    explicit TourModel(std::string takesFolder = takesFolderShown());

    const std::vector<TourCard>& cards() const { return cards_; }
    int index() const { return index_; }
    const TourCard& card() const { return cards_[size_t(index_)]; }
    bool isFirst() const { return index_ == 0; }
    bool isLast() const { return index_ + 1 == int(cards_.size()); }

    // Each stays within the cards.
    void setIndex(int index);
    void back() { setIndex(index_ - 1); }
    void next() { setIndex(index_ + 1); }

    // "Card 2 of 4", the dots as one spoken element.
    std::string dotsLabel() const;

    // Runs after the index changed.
    Observers& changes() { return changes_; }

private:
    const std::vector<TourCard> cards_;
    int index_ = 0;
    Observers changes_;
};

}  // namespace mirola
