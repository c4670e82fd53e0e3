#include "CameraCore/Mic/Hub/MicUse.h"

#include <mutex>

namespace mirola {

namespace {
std::mutex sendingLock;
double sendingLast = -1e300;
std::mutex driverUseLock;
bool driverInUse = false;
}  // namespace

namespace MicSending {
double last() {
    std::lock_guard lock(sendingLock);
    return sendingLast;
}
void note(double wallTime) {
    std::lock_guard lock(sendingLock);
    sendingLast = wallTime;
}
}  // namespace MicSending

namespace MicDriverUse {
bool inUse() {
    std::lock_guard lock(driverUseLock);
    return driverInUse;
}
void set(bool inUse) {
    std::lock_guard lock(driverUseLock);
    driverInUse = inUse;
}
}  // namespace MicDriverUse

}  // namespace mirola
