/*
 * Measures how fast a sender makes pictures and how many of a file's pictures are missing because
 * of silences. SenderRate keeps recent capture times and the best rate seen over a full window.
 * The TakePictureTime functions work on spans: missedDuring relies on within, which needs the list
 * merged() makes, since overlapping spans would be counted twice.
 */
#include "CameraCore/Takes/TakeFilePictures.h"

#include <cmath>

namespace mirola {

void SenderRate::add(double t) {
    if (!std::isfinite(t)) return;
    // A clock set back (a phone that started again) begins a new stretch.
    if (!times_.empty() && t < times_.back()) times_.clear();
    times_.push_back(t);
    if (times_.size() > most) times_.pop_front();
    while (times_.size() > 2 && t - times_[1] >= window) times_.pop_front();
    // Counts intervals, not pictures: 61 times over 2 s make 60 / 2 = 30 a second.
    const double span = t - times_.front();
    if (times_.size() >= 2 && span >= window) best_ = std::max(best_, double(times_.size() - 1) / span);
}

namespace TakePictureTime {

int64_t due(double rate, double seconds) {
    if (!(rate > 0) || !(seconds > 0) || !std::isfinite(rate * seconds)) return 0;
    return std::llround(rate * seconds);
}

std::vector<Span> merged(std::vector<Span> spans) {
    std::erase_if(spans, [](const Span& s) { return !(s.second > s.first); });
    // Sorted by start, a span can only touch or overlap the last one put out.
    std::sort(spans.begin(), spans.end());
    std::vector<Span> out;
    for (const auto& s : spans) {
        if (!out.empty() && s.first <= out.back().second)
            out.back().second = std::max(out.back().second, s.second);
        else
            out.push_back(s);
    }
    return out;
}

double within(const std::vector<Span>& merged, double from, double to) {
    double sum = 0;
    for (const auto& [a, b] : merged) sum += std::max(0.0, std::min(b, to) - std::max(a, from));
    return sum;
}

double missedDuring(const std::vector<int>& perSecond, double origin, double rate, double from, double to,
                    const std::vector<Span>& merged) {
    if (merged.empty() || !(to > from) || !(rate > 0)) return 0;
    double missed = 0;
    const double first = std::max(0.0, std::floor(from - origin));
    for (double k = first; origin + k < to; ++k) {
        // Clips the second to [from, to]. At rate 30, a whole second with 12 pictures and half of
        // it silent adds (30 - 12) * 0.5 = 9.
        const double a = std::max(from, origin + k), b = std::min(to, origin + k + 1);
        if (b <= a) continue;
        const double silent = within(merged, a, b);
        if (silent <= 0) continue;
        const size_t at = size_t(k);
        const double came = at < perSecond.size() ? perSecond[at] : 0;
        // The second's pictures that did not come, as much of them as the
        // silence held of the second.
        missed += std::max(0.0, rate * (b - a) - came) * silent / (b - a);
    }
    return missed;
}

}  // namespace TakePictureTime

}  // namespace mirola
