#pragma once
// The largest value seen in the current 10 s window and in the one before,
// so a figure shows the worst of the last 10 to 20 s.
namespace mirola {

struct RecentMax {
    static constexpr double window = 10.0;

    double current = 0;
    double previous = 0;
    double since = 0;

    void note(double v, double now);
    double read(double now);

    bool operator==(const RecentMax&) const = default;

private:
    // Starts a new window when the current one is over; true when it did.
    bool roll(double now);
};

}  // namespace mirola
