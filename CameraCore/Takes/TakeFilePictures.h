#pragma once
// What each file of a take should have had and what it holds: its pictures
// counted by its rate over its time, so the pictures that never reached the
// take (a computer too busy to make or take them, a phone that stopped
// sending) are missed as well as those it let go, each put down to its cause.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace mirola {

// The pictures of one file of a take: kept reached the file, dropped were
// meant for it and did not (let go while its conversion or its encoder was
// behind, undecodable, refused by its writer).
struct TakeFilePictures {
    std::string file;  // the file's base name
    int64_t kept = 0;
    int64_t dropped = 0;
    // Of the dropped, those let go while the file's phone sent at once what
    // it held back through a silence of its own (the computer went on
    // meanwhile), and the longest such silence in seconds (for the program:
    // of any of its phones).
    int64_t afterSilence = 0;
    double silence = 0;
    // What it should have had: `rate` pictures a second from its first
    // picture to its end. 0 where no rate is known: then what reached it.
    int64_t due = 0;
    double rate = 0;
    // Of its missing pictures, those due while a phone was silent on its own.
    int64_t duringSilence = 0;
    bool program = false;

    int64_t expected() const { return std::max(due, kept + dropped); }
    int64_t lost() const { return expected() - kept; }
    // Lost without ever reaching the take.
    int64_t neverCame() const { return expected() - kept - dropped; }
    // What phones' own silences cost it.
    int64_t phonesLoss() const { return std::min(lost(), afterSilence + duringSilence); }
    // More than a tenth of its pictures are missing.
    bool lostTooMany() const { return lost() * 10 > expected(); }
    // ...and without the phones' silences too: the computer could not keep
    // up with this file.
    bool computerLostTooMany() const { return (lost() - phonesLoss()) * 10 > expected(); }
    bool operator==(const TakeFilePictures&) const = default;
};

// The rate a sender makes its pictures at: the most a second it kept up for
// `window` seconds on its own clock (its capture times). A computer too busy
// to take them all lowers the rate they arrive at, not this one.
class SenderRate {
public:
    static constexpr double window = 2.0;
    // Times kept at most: a burst of pictures stamped alike stays bounded.
    static constexpr size_t most = 1024;

    void add(double ownTime);
    // The pictures it sends at once after a silence of its own are no
    // measure of its rate: the next one starts a new stretch.
    void restart() { times_.clear(); }
    // Pictures a second; 0 until it kept up for a window.
    double best() const { return best_; }

private:
    std::deque<double> times_;
    double best_ = 0;
};

namespace TakePictureTime {

using Span = std::pair<double, double>;  // from, until (camera clock)

// Pictures due at `rate` a second over `seconds`.
int64_t due(double rate, double seconds);
// The same time as one sorted list of spans that neither overlap nor touch.
std::vector<Span> merged(std::vector<Span> spans);
// How much of `merged` spans lies within [from, to].
double within(const std::vector<Span>& merged, double from, double to);
// Of the pictures due at `rate` a second from `from` to `to`, those that did
// not reach the file while one of the `merged` spans lasted, by the pictures
// that did in each second from `origin` (second k: origin + k to origin + k + 1).
double missedDuring(const std::vector<int>& perSecond, double origin, double rate, double from, double to,
                    const std::vector<Span>& merged);

}  // namespace TakePictureTime

}  // namespace mirola
