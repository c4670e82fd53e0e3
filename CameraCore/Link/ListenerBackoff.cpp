/*
 * Moves one entry along the delay table per call, then repeats the last.
 */
#include "CameraCore/Link/ListenerBackoff.h"

#include <algorithm>

namespace mirola {

double ListenerBackoff::nextDelay() {
    return delays[std::min(step++, delays.size() - 1)];
}

}  // namespace mirola
