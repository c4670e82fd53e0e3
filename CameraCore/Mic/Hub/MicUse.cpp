#include "CameraCore/Mic/Hub/MicUse.h"

#include <atomic>

namespace mirola {

namespace {
// Each a single value read and written whole: no lock needed.
std::atomic<double> sendingLast{-1e300};
std::atomic<bool> driverInUse{false};
}  // namespace

namespace MicSending {
double last() { return sendingLast.load(); }
void note(double wallTime) { sendingLast.store(wallTime); }
}  // namespace MicSending

namespace MicDriverUse {
bool inUse() { return driverInUse.load(); }
void set(bool inUse) { driverInUse.store(inUse); }
}  // namespace MicDriverUse

}  // namespace mirola
