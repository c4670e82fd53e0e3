#pragma once
// Ending a queue and the service that owns it in a test's teardown, on the
// test thread. A service's queue may hold it for a moment (a connection that
// closes locks its server to be forgotten); dropped inside that moment, the
// service and its queue would go on the queue's own thread instead.
#include <memory>

#include "Platform/Dispatch/SerialQueue.h"
#include "tests/Support/WaitFor.h"

namespace mirola::test {

// Lets the queue run what still holds it, then drops it here, so its thread
// is joined here. False when something else still held it after `seconds`.
inline bool dropQueue(std::shared_ptr<SerialQueue>& queue, double seconds = 30) {
    const bool alone = waitFor(
        [&] {
            queue->sync([] {});
            return queue.use_count() == 1;
        },
        seconds);
    queue.reset();
    return alone;
}

// The same for a stopped service (nothing locks it again) with its queue():
// first the service, then its queue.
template <class Service>
bool dropWithItsQueue(std::shared_ptr<Service>& service, double seconds = 30) {
    std::shared_ptr<SerialQueue> queue = service->queue();
    const bool alone = waitFor(
        [&] {
            queue->sync([] {});
            return service.use_count() == 1;
        },
        seconds);
    service.reset();
    return dropQueue(queue, seconds) && alone;
}

}  // namespace mirola::test
