/*
 * Decides for each sound chunk and picture whether it goes out, waits or is dropped, through one
 * state that audio and video share. The caller runs restart, feeds both kinds, and calls published
 * once the stream is up. From then on either the next picture releases the held sound, or enough
 * sound without a picture does. Until restart is first called everything passes.
 */
#pragma once
// Starting an outgoing stream with sound and pictures together: the first
// picture and sound chunk pass so the output learns both formats, nothing
// goes out until the stream is published, and the first published picture
// is preceded by exactly `lead` seconds of held sound. Generic over the
// caller's sound chunk type.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

namespace mirola {

template <class Chunk>
class StreamStart {
public:
    // The caller leaves out the first skip frames of chunk; start is already the time of the first
    // frame kept.
    struct Piece {
        Chunk chunk;
        int64_t skip = 0;
        double start = 0;
    };
    // The sound pieces belong ahead of the picture.
    struct PictureAnswer {
        bool send = false;
        std::vector<Piece> sound;
    };

    StreamStart(double lead, double keep, double pictureWait, double sampleRate)
        : lead_(lead), keep_(keep), pictureWait_(pictureWait), sampleRate_(sampleRate) {}

    bool isWaitingToStart() const { return state_ != State::open; }
    void restart() {
        state_ = State::passingFormats;
        picturePassed_ = soundPassed_ = false;
    }
    void published() {
        // The wait counts just the sound that arrives after publishing.
        state_ = State::startingAtNextPicture;
        waited_ = 0;
    }

    std::vector<Piece> audio(const Chunk& chunk, double start, int64_t frames) {
        switch (state_) {
            case State::open: return {Piece{chunk, 0, start}};
            case State::passingFormats:
                // Chunks keep passing until the other kind has been seen; the one that completes
                // the pair still passes, and holding begins after it.
                if (picturePassed_) state_ = State::holding;
                else soundPassed_ = true;
                return {Piece{chunk, 0, start}};
            case State::soundFrom: {
                std::vector<Piece> out;
                // Chunks that end before soundFrom_ are dropped; the first to reach past it is cut
                // there and opens the stream.
                if (cut(chunk, start, frames, soundFrom_, out)) state_ = State::open;
                return out;
            }
            case State::holding: hold(chunk, start, frames); return {};
            case State::startingAtNextPicture: {
                hold(chunk, start, frames);
                waited_ += frames;
                // With a pictureWait of 2 s at 48 000 frames a second, 96 000 frames without a
                // picture release all held sound uncut, this chunk included.
                if (waited_ < static_cast<int64_t>(sampleRate_ * pictureWait_)) return {};
                std::vector<Piece> out;
                for (const Held& h : held_) out.push_back(Piece{h.chunk, 0, h.start});
                held_.clear();
                state_ = State::open;
                return out;
            }
        }
        return {};
    }

    PictureAnswer video(double t) {
        switch (state_) {
            case State::open:
            case State::soundFrom: return {true, {}};
            case State::passingFormats:
                if (soundPassed_) state_ = State::holding;
                else picturePassed_ = true;
                return {true, {}};
            case State::holding: return {false, {}};
            case State::startingAtNextPicture: {
                PictureAnswer answer{true, {}};
                // For t 100 and a lead of 0.5, a 480-frame chunk starting at 99.495 at 48 000
                // frames a second loses 240 frames and starts at 99.5.
                for (const Held& h : held_) cut(h.chunk, h.start, h.frames, t - lead_, answer.sound);
                held_.clear();
                // No held sound reaches past the cut, so the picture goes alone and later chunks
                // are cut at the same time.
                if (answer.sound.empty()) {
                    state_ = State::soundFrom;
                    soundFrom_ = t - lead_;
                } else {
                    state_ = State::open;
                }
                return answer;
            }
        }
        return {true, {}};
    }

    size_t heldCount() const { return held_.size(); }

private:
    enum class State { passingFormats, holding, startingAtNextPicture, soundFrom, open };
    struct Held {
        Chunk chunk;
        double start;
        int64_t frames;
    };

    // The part of a chunk from time f on; false when it ends at or before f.
    bool cut(const Chunk& chunk, double start, int64_t frames, double from, std::vector<Piece>& out) const {
        if (!(from < start + static_cast<double>(frames) / sampleRate_)) return false;
        const double k = std::round((from - start) * sampleRate_);
        // A cut before the chunk gives skip 0, and rounding can't take the last frame.
        const int64_t skip = static_cast<int64_t>(std::clamp(k, 0.0, static_cast<double>(std::max<int64_t>(frames - 1, 0))));
        out.push_back(Piece{chunk, skip, start + static_cast<double>(skip) / sampleRate_});
        return true;
    }

    void hold(const Chunk& chunk, double start, int64_t frames) {
        held_.push_back(Held{chunk, start, frames});
        int64_t total = 0;
        for (const Held& h : held_) total += h.frames;
        const auto keepFrames = static_cast<int64_t>(keep_ * sampleRate_);
        // Drops the oldest chunk while the rest still covers keep_: at 48 000 frames to keep,
        // eleven chunks of 4800 become ten. The newest stays whatever its size.
        while (held_.size() > 1 && total - held_.front().frames >= keepFrames) {
            total -= held_.front().frames;
            held_.pop_front();
        }
    }

    double lead_, keep_, pictureWait_, sampleRate_;
    State state_ = State::open;
    bool picturePassed_ = false;
    bool soundPassed_ = false;
    double soundFrom_ = 0;
    std::deque<Held> held_;
    int64_t waited_ = 0;
};

}  // namespace mirola
