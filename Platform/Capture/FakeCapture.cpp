/*
 * Plays a set of cameras from memory, so a test can decide how opening and starting end and which
 * pictures arrive. Opening a camera makes a state that the stream owns and the system only holds
 * weakly; pushes and breakage go through that state, and its eventfd wakes whoever polls the
 * stream. The system's lock guards the camera list and the records, each state's lock its queue
 * and flags. No path here holds both locks at once, and new code should keep it that way.
 */
#include "Platform/Capture/FakeCapture.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "Platform/Dispatch/ActivityBell.h"

namespace mirola {

// Shared by one stream and the system that feeds it. The stream closes fd when it is destroyed.
struct FakeCaptureSystem::StreamState {
    std::mutex lock;
    std::deque<Picture> pictures;
    bool broken = false;
    bool streaming = false;
    int fd = -1;
    // Adds one to the eventfd's counter, which makes it readable. Callers hold lock, so the
    // counter and the queue change together.
    void wake() {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
};

namespace {

class FakeStream final : public CaptureStream {
public:
    FakeStream(std::weak_ptr<FakeCaptureSystem> system, FakeCaptureSystem::Camera camera,
               std::shared_ptr<FakeCaptureSystem::StreamState> state,
               std::function<CaptureError(const CaptureMode&, std::optional<double>)> onStart)
        : system_(std::move(system)), camera_(std::move(camera)), state_(std::move(state)), onStart_(std::move(onStart)) {}
    ~FakeStream() override { ::close(state_->fd); }

    std::vector<CaptureMode> modes() override { return camera_.modes; }
    CaptureError start(const CaptureMode& mode, std::optional<double> fps) override {
        // Runs before the state's lock is taken, because the callback takes the system's lock.
        CaptureError e = onStart_(mode, fps);
        std::lock_guard guard(state_->lock);
        state_->streaming = e == CaptureError::none;
        return e;
    }
    int fd() const override { return state_->streaming ? state_->fd : -1; }
    Read read(const std::function<void(const CaptureFrame&)>& use) override {
        FakeCaptureSystem::Picture picture;
        {
            std::lock_guard guard(state_->lock);
            uint64_t count;
            // One read sets the counter back to zero however many pushes raised it. After three
            // pushes it stands at 3; this read clears it and one picture is taken, so the wake
            // below must make the descriptor readable again for the other two.
            [[maybe_unused]] auto n = ::read(state_->fd, &count, sizeof count);
            // Checked ahead of the queue: pictures still waiting when the stream broke are not
            // delivered.
            if (state_->broken) return Read::failed;
            if (state_->pictures.empty()) return Read::none;
            picture = std::move(state_->pictures.front());
            state_->pictures.pop_front();
            if (!state_->pictures.empty()) state_->wake();
        }
        // Called without the lock, so the callback may itself push a picture. The bytes belong to
        // the local picture and end with this call.
        use(CaptureFrame{picture.mode.fourcc, picture.mode.width, picture.mode.height, picture.bytesPerLine,
                         std::span<const uint8_t>(picture.bytes)});
        return Read::frame;
    }

private:
    std::weak_ptr<FakeCaptureSystem> system_;
    FakeCaptureSystem::Camera camera_;
    std::shared_ptr<FakeCaptureSystem::StreamState> state_;
    std::function<CaptureError(const CaptureMode&, std::optional<double>)> onStart_;
};

}  // namespace

std::shared_ptr<FakeCaptureSystem> FakeCaptureSystem::create() { return std::make_shared<FakeCaptureSystem>(); }

// Replaces the whole list, results set earlier included. The lock is released before the bell
// rings, so whoever it wakes can list the cameras at once.
void FakeCaptureSystem::setCameras(std::vector<Camera> cameras) {
    {
        std::lock_guard guard(lock_);
        cameras_ = std::move(cameras);
    }
    // As the device folder's watch does for real cameras.
    ActivityBell::shared().ring();
}

void FakeCaptureSystem::setOpenResult(const std::string& uniqueID, CaptureError error) {
    std::lock_guard guard(lock_);
    for (auto& c : cameras_)
        if (c.info.uniqueID == uniqueID) c.openResult = error;
}

// Also reaches a stream that is already open, since the result is looked up when start is called.
void FakeCaptureSystem::setStartResult(const std::string& uniqueID, CaptureError error) {
    std::lock_guard guard(lock_);
    for (auto& c : cameras_)
        if (c.info.uniqueID == uniqueID) c.startResult = error;
}

bool FakeCaptureSystem::push(const std::string& uniqueID, Picture picture) {
    std::shared_ptr<StreamState> state;
    {
        std::lock_guard guard(lock_);
        // The strong pointer keeps the state alive once the system's lock is released; it stays
        // empty when the stream is already destroyed.
        if (auto it = streams_.find(uniqueID); it != streams_.end()) state = it->second.lock();
    }
    if (!state) return false;
    std::lock_guard guard(state->lock);
    if (!state->streaming) return false;
    state->pictures.push_back(std::move(picture));
    state->wake();
    return true;
}

// Works on a stream that was opened but not started, too. The wake makes a waiting poller come and
// read the failure.
void FakeCaptureSystem::breakStream(const std::string& uniqueID) {
    std::shared_ptr<StreamState> state;
    {
        std::lock_guard guard(lock_);
        if (auto it = streams_.find(uniqueID); it != streams_.end()) state = it->second.lock();
    }
    if (!state) return;
    std::lock_guard guard(state->lock);
    state->broken = true;
    state->wake();
}

int FakeCaptureSystem::opens(const std::string& uniqueID) const {
    std::lock_guard guard(lock_);
    auto it = opens_.find(uniqueID);
    return it == opens_.end() ? 0 : it->second;
}

// The mode of the last successful start; it stays after the stream is gone.
std::optional<CaptureMode> FakeCaptureSystem::started(const std::string& uniqueID) const {
    std::lock_guard guard(lock_);
    auto it = started_.find(uniqueID);
    if (it == started_.end()) return std::nullopt;
    return it->second;
}

// None both for a camera never started and for one started without a rate; started tells the two
// apart.
std::optional<double> FakeCaptureSystem::startedFPS(const std::string& uniqueID) const {
    std::lock_guard guard(lock_);
    auto it = fps_.find(uniqueID);
    return it == fps_.end() ? std::nullopt : it->second;
}

bool FakeCaptureSystem::streaming(const std::string& uniqueID) const {
    std::shared_ptr<StreamState> state;
    {
        std::lock_guard guard(lock_);
        if (auto it = streams_.find(uniqueID); it != streams_.end()) state = it->second.lock();
    }
    if (!state) return false;
    std::lock_guard guard(state->lock);
    return state->streaming && !state->broken;
}

std::vector<CaptureDeviceInfo> FakeCaptureSystem::devices() {
    std::lock_guard guard(lock_);
    std::vector<CaptureDeviceInfo> out;
    for (const auto& c : cameras_) out.push_back(c.info);
    return out;
}

CaptureSystem::Opened FakeCaptureSystem::open(const std::string& uniqueID) {
    std::lock_guard guard(lock_);
    // Counts attempts, so refused opens and unknown ids are included.
    opens_[uniqueID]++;
    for (const auto& c : cameras_) {
        if (c.info.uniqueID != uniqueID) continue;
        if (c.openResult != CaptureError::none) return {c.openResult, nullptr};
        auto state = std::make_shared<StreamState>();
        state->fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        // A second open of the same camera takes over this entry, and pushes then go to the newer
        // stream only.
        streams_[uniqueID] = state;
        std::weak_ptr<FakeCaptureSystem> weak = weak_from_this();
        auto onStart = [weak, uniqueID](const CaptureMode& mode, std::optional<double> fps) {
            auto self = weak.lock();
            if (!self) return CaptureError::gone;
            std::lock_guard guard(self->lock_);
            // Looked up afresh instead of using the stream's copy: a camera removed between open
            // and start answers gone.
            for (const auto& cam : self->cameras_) {
                if (cam.info.uniqueID != uniqueID) continue;
                if (cam.startResult == CaptureError::none) {
                    self->started_[uniqueID] = mode;
                    self->fps_[uniqueID] = fps;
                }
                return cam.startResult;
            }
            return CaptureError::gone;
        };
        return {CaptureError::none, std::make_unique<FakeStream>(weak, c, state, onStart)};
    }
    return {CaptureError::gone, nullptr};
}

}  // namespace mirola
