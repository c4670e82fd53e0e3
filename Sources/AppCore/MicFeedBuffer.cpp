#include "Sources/AppCore/MicFeedBuffer.h"

#include <algorithm>
#include <cmath>

namespace mirola {

namespace {

// The most the reading speed changes from one frame to the next.
constexpr double kGlide = 1e-5;

// Four frames around a point `t` of the way from x0 to x1: a cubic through
// them (Catmull-Rom), close enough for sound well below a quarter of the
// rate, and exact on a straight line.
float between(float xm1, float x0, float x1, float x2, double t) {
    const double a = 0.5 * (double(x1) - double(xm1));
    const double b = double(xm1) - 2.5 * double(x0) + 2.0 * double(x1) - 0.5 * double(x2);
    const double c = 1.5 * (double(x0) - double(x1)) + 0.5 * (double(x2) - double(xm1));
    return float(double(x0) + t * (a + t * (b + t * c)));
}

}  // namespace

MicFeedBuffer::MicFeedBuffer(uint32_t channels) : MicFeedBuffer(channels, Tuning{}) {}

MicFeedBuffer::MicFeedBuffer(uint32_t channels, Tuning tuning)
    : channels_(std::max<uint32_t>(channels, 1)),
      tuning_(tuning),
      capacity_(std::max<size_t>(48000, size_t(tuning.mostMargin) + tuning.beyond + tuning.window)),
      last_(channels_, 0.0f),
      margin_(tuning.margin) {
    ring_.assign(capacity_ * channels_, 0.0f);
}

float MicFeedBuffer::frame(ptrdiff_t index, uint32_t channel) const {
    if (index < 0) return last_[channel];
    return ring_[((head_ + size_t(index)) % capacity_) * channels_ + channel];
}

void MicFeedBuffer::advance(size_t frames) {
    frames = std::min(frames, size_);
    if (frames == 0) return;
    for (uint32_t c = 0; c < channels_; ++c) last_[c] = frame(ptrdiff_t(frames) - 1, c);
    head_ = (head_ + frames) % capacity_;
    size_ -= frames;
}

void MicFeedBuffer::push(const float* interleaved, uint32_t frames) {
    std::lock_guard lock(mutex_);
    size_t n = frames;
    // More than the whole ring: only its newest part can be kept.
    if (n > capacity_) {
        dropped_ += n - capacity_;
        interleaved += (n - capacity_) * channels_;
        n = capacity_;
    }
    if (size_ + n > capacity_) {
        const size_t over = size_ + n - capacity_;
        advance(over);
        dropped_ += over;
    }
    for (size_t i = 0; i < n; ++i) {
        float* to = &ring_[((head_ + size_ + i) % capacity_) * channels_];
        std::copy_n(interleaved + i * channels_, channels_, to);
    }
    size_ += n;
}

void MicFeedBuffer::pull(float* interleaved, size_t frames) {
    std::lock_guard lock(mutex_);
    if (frames == 0) return;
    period_ = frames;
    if (!primed_ && size_ >= frames + margin_) {
        primed_ = true;
        lowest_ = SIZE_MAX;
        taken_ = 0;
    }
    if (!primed_) {
        std::fill(interleaved, interleaved + frames * channels_, 0.0f);
        return;
    }
    const bool plain = speed_ == 1.0 && wanted_ == 1.0 && offset_ == 0.0;
    // The frames this read reaches: between frames it looks two ahead.
    const double fastest = std::max(speed_, wanted_);
    const size_t reach = plain ? frames : size_t(std::floor(offset_ + double(frames - 1) * fastest)) + 3;
    if (size_ < reach) {
        // Dry: what there is, then silence, and a larger margin from now on.
        const size_t have = std::min(size_, frames);
        for (size_t i = 0; i < have; ++i)
            for (uint32_t c = 0; c < channels_; ++c) interleaved[i * channels_ + c] = frame(ptrdiff_t(i), c);
        std::fill(interleaved + have * channels_, interleaved + frames * channels_, 0.0f);
        advance(have);
        const uint32_t step = std::max<uint32_t>(tuning_.margin, 1);
        const size_t missing = (frames - have + step - 1) / step * step;
        margin_ = uint32_t(std::min<size_t>(tuning_.mostMargin, size_t(margin_) + missing));
        ++underruns_;
        primed_ = false;
        offset_ = 0;
        speed_ = wanted_ = 1;
        calm_ = 0;
        return;
    }
    if (plain) {
        for (size_t i = 0; i < frames; ++i)
            for (uint32_t c = 0; c < channels_; ++c) interleaved[i * channels_ + c] = frame(ptrdiff_t(i), c);
        advance(frames);
    } else {
        double at = offset_;
        for (size_t i = 0; i < frames; ++i) {
            const auto whole = ptrdiff_t(std::floor(at));
            const double t = at - double(whole);
            for (uint32_t c = 0; c < channels_; ++c) {
                interleaved[i * channels_ + c] =
                    between(frame(whole - 1, c), frame(whole, c), frame(whole + 1, c), frame(whole + 2, c), t);
            }
            // The speed glides: a sudden change of pitch would bend the
            // sound's course as a cut does, only less.
            speed_ += std::clamp(wanted_ - speed_, -kGlide, kGlide);
            at += speed_;
        }
        const auto whole = size_t(std::floor(at));
        offset_ = at - double(whole);
        advance(whole);
    }
    lowest_ = std::min(lowest_, size_);
    taken_ += frames;
    if (taken_ >= tuning_.window) look();
}

// Once a window: the lowest level a take left against the margin.
void MicFeedBuffer::look() {
    const size_t low = lowest_;
    lowest_ = SIZE_MAX;
    taken_ = 0;
    const double span = std::max<double>(tuning_.window, 1);
    // The plug-in's steps move the level by a margin's worth; up to a period
    // more may stand (a period the graph lost) before it is read away, and
    // beyond that much more it is cut.
    const size_t band = std::max<size_t>(tuning_.margin, period_);
    if (low > size_t(margin_) + band + tuning_.beyond) {
        const size_t cut = low - margin_;
        advance(cut);
        dropped_ += cut;
        wanted_ = 1;
    } else if (low > size_t(margin_) + band) {
        wanted_ = 1 + std::min(tuning_.fastest, double(low - margin_) / span);
    } else if (low + tuning_.margin < margin_) {
        wanted_ = 1 - std::min(tuning_.fastest, double(margin_ - low) / span);
    } else {
        wanted_ = 1;
    }
    if (++calm_ >= tuning_.calmWindows) {
        calm_ = 0;
        margin_ = std::max(tuning_.margin, margin_ - std::min(margin_, tuning_.margin));
    }
}

void MicFeedBuffer::reset() {
    std::lock_guard lock(mutex_);
    head_ = 0;
    size_ = 0;
    std::fill(last_.begin(), last_.end(), 0.0f);
    offset_ = 0;
    speed_ = wanted_ = 1;
    primed_ = false;
    lowest_ = SIZE_MAX;
    taken_ = 0;
}

uint64_t MicFeedBuffer::underruns() const {
    std::lock_guard lock(mutex_);
    return underruns_;
}

uint64_t MicFeedBuffer::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

size_t MicFeedBuffer::waiting() const {
    std::lock_guard lock(mutex_);
    return size_;
}

uint32_t MicFeedBuffer::margin() const {
    std::lock_guard lock(mutex_);
    return margin_;
}

double MicFeedBuffer::speed() const {
    std::lock_guard lock(mutex_);
    return speed_;
}

}  // namespace mirola
