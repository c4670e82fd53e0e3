/*
 * Ages peaks out lazily: note and read each roll the window first, so no timer is needed.
 */
#include "CameraCore/Mic/Hub/RecentMax.h"

#include <algorithm>

namespace mirola {

bool RecentMax::roll(double now) {
    if (now - since < window) return false;
    // After 20 s or more without a call, current is too old as well.
    previous = now - since >= 2 * window ? 0 : current;
    since = now;
    current = 0;
    return true;
}

void RecentMax::note(double v, double now) {
    roll(now);
    current = std::max(v, current);
}

double RecentMax::read(double now) {
    roll(now);
    return std::max(current, previous);
}

}  // namespace mirola
