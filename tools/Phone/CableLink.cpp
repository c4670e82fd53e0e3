/*
 * Runs the phone's end of a cable link behind a loopback TCP listener and gives callers on other
 * threads blocking calls to use it. start() builds the end, installs its callbacks and then opens
 * the listener, whose accepted sockets are wrapped as streams and adopted by the end. The
 * callbacks record the link's state in up_, guarded by lock_ and signalled through changed_, which
 * waitUp() sleeps on. sendPicture() and request() turn a completion callback into a wait of at
 * most ten seconds. start() has to run before anything is sent, because end_ is null until then.
 */
#include "tools/Phone/CableLink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "CameraCore/Cable/USBMessage.h"
#include "CameraCore/Cable/USBSocketStream.h"
#include "CameraCore/Phone/USBLoopbackListener.h"
#include "CameraCore/Phone/USBPhoneEnd.h"
#include "Platform/Dispatch/SerialQueue.h"

namespace mirola::phonetool {

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Running out of time cancels nothing: the work goes on, and a result that comes later is simply
// not read.
template <class T>
std::optional<T> within(std::future<T>& f, double seconds) {
    if (f.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return std::nullopt;
    return f.get();
}

}  // namespace

CableLink::CableLink(Setup setup) : setup_(std::move(setup)), queue_(SerialQueue::create("mirola-phone.cable")) {}

CableLink::~CableLink() {
    // The listener goes first, because its accept callback feeds new sockets to the end that is
    // closed next.
    if (listener_) listener_->stop();
    if (end_) {
        auto end = end_;
        queue_->sync([end] { end->close(); });
    }
    // Joins the cable queue here: the process exits right after, and a
    // thread still running then trips the libraries' exit-time cleanup.
    end_.reset();
    // Both objects were given the queue, so their references are dropped before it is settled.
    listener_.reset();
    SerialQueue::settle(queue_);
}

std::vector<USBApprovedMac> CableLink::loadApprovals() const {
    // A file that cannot be opened or parsed gives an empty list, so the phone starts with no
    // approved computers instead of failing.
    std::ifstream in(setup_.approvalsPath);
    if (!in) return {};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return USBApprovedList::parse(text).value_or(std::vector<USBApprovedMac>{});
}

void CableLink::saveApprovals(const std::vector<USBApprovedMac>& macs) const {
    // The list is written beside the real file and renamed over it, so a reader finds the old list
    // or the new one, whole, and a failed write leaves the old one in place.
    const std::string temp = setup_.approvalsPath + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const std::string text = USBApprovedList::json(macs);
    // The mode given to open applies only when the file is created, so fchmod covers a leftover
    // temp file. A short write counts as a failure, and fsync comes before the rename so the final
    // name does not point at data not yet on disk.
    const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                    ::fsync(fd) == 0;
    ::close(fd);
    if (ok) ::rename(temp.c_str(), setup_.approvalsPath.c_str());
    else ::unlink(temp.c_str());
}

std::string CableLink::start() {
    end_ = USBPhoneEnd::create(queue_, USBHello::make(setup_.phoneName, setup_.phoneID, ""), loadApprovals());
    // The end holds these callbacks, so a strong pointer captured in them would form a cycle that
    // keeps it alive.
    std::weak_ptr<USBPhoneEnd> weakEnd = end_;
    end_->setOnUp([this](const USBHello& mac) {
        {
            std::lock_guard g(lock_);
            up_ = true;
        }
        changed_.notify_all();
        say("cable: up with " + mac.name);
    });
    end_->setOnDown([this] {
        {
            std::lock_guard g(lock_);
            up_ = false;
        }
        changed_.notify_all();
        say("cable: down");
    });
    end_->setOnQuestion([this, weakEnd](const std::optional<USBHello>& mac) {
        auto end = weakEnd.lock();
        if (!mac || !end) return;
        if (setup_.approveNew) {
            say("cable: letting in " + mac->name);
            end->answer(mac->key, true);
        } else {
            say("cable: " + mac->name + " asks to connect; run with --approve-cable to let it in");
            end->answer(mac->key, false);
        }
    });
    end_->setOnApprovedChanged([this](const std::vector<USBApprovedMac>& macs) { saveApprovals(macs); });
    queue_->sync([end = end_] { end->setForeground(true); });

    listener_ = USBLoopbackListener::create(setup_.port, queue_, 1.0);
    listener_->setOnAccept([this, weakEnd](int fd) {
        auto end = weakEnd.lock();
        if (!end) {
            ::close(fd);
            return;
        }
        end->adopt(USBSocketStream::create(fd, queue_, USBSocketStream::cableQueueCap));
    });
    listener_->start();
    // Polls up to 100 times, 20 ms apart, so a listener that never binds delays the caller by
    // about two seconds.
    for (int i = 0; i < 100 && !listener_->boundPort(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!listener_->boundPort()) return "cannot listen on 127.0.0.1:" + std::to_string(setup_.port);
    say("cable: listening on 127.0.0.1:" + std::to_string(*listener_->boundPort()));
    return {};
}

bool CableLink::isUp() const { return end_ && end_->isUp(); }

bool CableLink::waitUp(double seconds) {
    std::unique_lock g(lock_);
    // The predicate is checked before sleeping and after each wake-up, so a link already up
    // returns true at once and a spurious wake-up is not mistaken for one.
    return changed_.wait_for(g, std::chrono::duration<double>(seconds), [this] { return up_; });
}

std::optional<int> CableLink::sendPicture(const std::string& mount, std::vector<uint8_t> jpeg) {
    // The callback can outlive this call when the wait runs out, so it shares ownership of the
    // promise.
    auto promise = std::make_shared<std::promise<std::optional<int>>>();
    auto future = promise->get_future();
    end_->sendFrame(mount, "nominal", "nominal", std::move(jpeg),
                    [promise](std::optional<int> status) { promise->set_value(status); });
    // Two cases fold into none here: the wait ran out (outer optional empty), or the callback came
    // without a status (inner one empty).
    return within(future, 10).value_or(std::nullopt);
}

void CableLink::sendSound(std::vector<uint8_t> body) { end_->sendMic(std::move(body)); }

std::optional<CableLink::Answer> CableLink::request(const std::string& method, const std::string& path) {
    auto promise = std::make_shared<std::promise<std::optional<Answer>>>();
    auto future = promise->get_future();
    end_->request(method, path, [promise](std::optional<int> status, std::optional<std::vector<uint8_t>> body) {
        if (!status) {
            promise->set_value(std::nullopt);
            return;
        }
        // A status without a body is still an answer, with an empty string as its body.
        promise->set_value(Answer{*status, body ? std::string(body->begin(), body->end()) : std::string()});
    });
    return within(future, 10).value_or(std::nullopt);
}

}  // namespace mirola::phonetool
