#pragma once
// What the camera window shows: the newest phone picture at full size,
// whether it streams, the picture rate over the last second, the picture's
// size, and whether any phone is there at all. Main queue only, except the
// decoding, which runs on the feed's queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "Platform/Dispatch/Queue.h"
#include "Platform/Pixels/Image.h"
#include "Sources/Panel/FrameFeed.h"
#include "Sources/Vantry/Observers.h"

namespace mirola {

// How the window learns that a phone is there without a picture.
struct CameraPresence {
    std::function<bool()> micLive;  // a microphone datagram lately
    std::function<bool()> cableConnected;
    std::function<std::optional<std::string>()> talkingPhoneName;  // a paired phone heard lately
};

class CameraWindowModel : public std::enable_shared_from_this<CameraWindowModel> {
    struct Pass {};

public:
    static constexpr double feedInterval = 1.0 / 60;
    static constexpr double statusInterval = 1.0;

    static std::shared_ptr<CameraWindowModel> create(CameraPresence presence, const StreamServer& server,
                                                     std::shared_ptr<Queue> mainQueue, bool connected = false);
    CameraWindowModel(Pass, CameraPresence presence, const StreamServer& server, std::shared_ptr<Queue> mainQueue,
                      bool connected);
    ~CameraWindowModel();

    // The window opened: presence read, feed and the 1 s status tick started.
    void start();
    // The window closed: timers stopped, picture and readings cleared.
    void stop();
    bool running() const { return statusTimer_ != nullptr; }
    // A poll of the feed waits for its answer.
    bool feedInFlight() const { return feed_ && feed_->inFlight(); }

    bool live() const { return live_; }
    bool connected() const { return connected_; }
    std::optional<int> fps() const { return fps_; }
    std::optional<std::string> resolution() const { return resolution_; }
    const ImageRef& picture() const { return picture_; }

    // Runs after live, connected, fps or resolution changed.
    Observers& changes() { return changes_; }
    // Runs after each new picture (or its clearing).
    Observers& pictureChanges() { return pictureChanges_; }

    // The feed's decoder: the whole picture (nothing for bytes that are no
    // JPEG, are damaged or are too large).
    static ImageRef decode(std::span<const uint8_t> jpeg);
    // "Live", "Live, 30 fps", "No picture" or "No phone".
    static std::string statusText(bool live, std::optional<int> fps, bool connected);

    // The feed's change handler and the status tick; public for tests.
    void frameChanged(ImageRef image, bool streaming);
    void tick();

private:
    struct Count {
        int64_t frames;
        double at;
    };
    void refreshConnected();
    void setPicture(ImageRef image);
    template <typename T>
    void publish(T& field, T value);

    const CameraPresence presence_;
    const StreamServer& server_;
    const std::shared_ptr<Queue> main_;
    std::shared_ptr<FrameFeed> feed_;
    std::shared_ptr<TimerSource> statusTimer_;
    std::optional<Count> counted_;
    bool live_ = false;
    bool connected_;
    std::optional<int> fps_;
    std::optional<std::string> resolution_;
    ImageRef picture_;
    Observers changes_, pictureChanges_;
};

}  // namespace mirola
