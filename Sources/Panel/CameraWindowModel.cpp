/*
 * Turns the frame feed's answers and a one-second tick into what the camera window shows, and
 * notifies observers when a value changes. Feed answers set the picture, live flag and size and
 * take the first frame count; ticks turn later counts into a rate. Stopping clears these but
 * leaves connected as it was, and a later start reuses the same feed.
 */
#include "Sources/Panel/CameraWindowModel.h"

#include <cmath>

namespace mirola {

std::shared_ptr<CameraWindowModel> CameraWindowModel::create(CameraPresence presence, const StreamServer& server,
                                                             std::shared_ptr<Queue> mainQueue, bool connected) {
    return std::make_shared<CameraWindowModel>(Pass{}, std::move(presence), server, std::move(mainQueue), connected);
}

CameraWindowModel::CameraWindowModel(Pass, CameraPresence presence, const StreamServer& server,
                                     std::shared_ptr<Queue> mainQueue, bool connected)
    : presence_(std::move(presence)), server_(server), main_(std::move(mainQueue)), connected_(connected) {}

CameraWindowModel::~CameraWindowModel() {
    if (statusTimer_) statusTimer_->cancel();
    if (feed_) feed_->stop();
}

ImageRef CameraWindowModel::decode(std::span<const uint8_t> jpeg) {
    // Sources beyond this edge are refused, so the limit forces no reduction: 4000 x 3000 stays
    // 4000 x 3000.
    return Thumbnail::decode(jpeg, Thumbnail::maxSourceEdge);
}

std::string CameraWindowModel::statusText(bool live, std::optional<int> fps, bool connected) {
    if (live) return fps ? "Live, " + std::to_string(*fps) + " fps" : "Live";
    return connected ? "No picture" : "No phone";
}

template <typename T>
void CameraWindowModel::publish(T& field, T value) {
    if (field == value) return;
    field = std::move(value);
    changes_.notify();
}

void CameraWindowModel::start() {
    if (statusTimer_) return;
    refreshConnected();
    if (!feed_) {
        // The model owns the feed, so a strong pointer in its callback would form a cycle and the
        // destructor would never run.
        std::weak_ptr<CameraWindowModel> weak = weak_from_this();
        feed_ = FrameFeed::create(feedInterval, &CameraWindowModel::decode,
                                  [weak](ImageRef image, bool streaming) {
                                      if (auto self = weak.lock()) self->frameChanged(std::move(image), streaming);
                                  },
                                  server_, main_);
    }
    feed_->start();
    std::weak_ptr<CameraWindowModel> weak = weak_from_this();
    statusTimer_ = main_->makeTimer([weak] {
        if (auto self = weak.lock()) self->tick();
    });
    statusTimer_->schedule(statusInterval, statusInterval);
}

void CameraWindowModel::stop() {
    if (statusTimer_) {
        statusTimer_->cancel();
        statusTimer_.reset();
    }
    // A decode under way may still answer later; the stopped feed drops it, so the picture stays
    // cleared.
    if (feed_) feed_->stop();
    counted_.reset();
    setPicture(nullptr);
    publish(live_, false);
    publish(fps_, std::optional<int>());
    publish(resolution_, std::optional<std::string>());
}

void CameraWindowModel::setPicture(ImageRef image) {
    if (picture_ == image) return;
    picture_ = std::move(image);
    pictureChanges_.notify();
}

void CameraWindowModel::frameChanged(ImageRef image, bool streaming) {
    setPicture(image);
    // The feed reports its first answer even without a picture, so the first tick already has a
    // baseline.
    if (!counted_ && feed_ && feed_->received()) counted_ = Count{*feed_->received(), main_->now()};
    if (streaming != live_) {
        // Set first because refreshConnected reads live_; once streaming ends, the presence checks
        // decide.
        publish(live_, streaming);
        refreshConnected();
    }
    std::optional<std::string> size;
    if (image) size = std::to_string(image->width()) + "\u00D7" + std::to_string(image->height());
    publish(resolution_, std::move(size));
}

void CameraWindowModel::tick() {
    refreshConnected();
    if (!feed_ || !feed_->received()) return;
    const int64_t received = *feed_->received();
    const double now = main_->now();
    // Stays empty when not live or when no time has passed, which would divide by zero. From 100
    // frames at 10.0 s to 131 at 11.02 s is 31 / 1.02 = 30.4, shown as 30.
    std::optional<int> rate;
    // Pictures the pipeline received from any phone, not pictures drawn.
    if (live_ && counted_ && now > counted_->at)
        rate = int(std::lround(double(received - counted_->frames) / (now - counted_->at)));
    // Moves on even while not live, so idle time before a stream doesn't dilute its rate.
    counted_ = Count{received, now};
    publish(fps_, rate);
}

void CameraWindowModel::refreshConnected() {
    bool connected = live_ || (presence_.micLive && presence_.micLive()) ||
                     (presence_.cableConnected && presence_.cableConnected()) ||
                     (presence_.talkingPhoneName && presence_.talkingPhoneName().has_value());
    publish(connected_, connected);
}

}  // namespace mirola
