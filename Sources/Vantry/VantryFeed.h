#pragma once
// Pictures for the Vantry window while it is open: the program picture as
// the pipeline composes it (handed on by reference, never copied), and a
// thumbnail of each watched device's newest picture at most ten times a
// second. Decoding runs on the feed's queue "mirola.vantry.pictures"; the
// results are published on the main queue into the two picture objects the
// window observes.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Camera/CameraPipeline.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Dispatch/Queue.h"
#include "Platform/Pixels/Image.h"
#include "Sources/Vantry/Observers.h"

namespace mirola {

// Main thread only.
class VantryProgramPicture {
public:
    const ImageRef& image() const { return image_; }
    void setImage(ImageRef image) {
        if (image == image_) return;
        image_ = std::move(image);
        observers.notify();
    }
    Observers observers;

private:
    ImageRef image_;
};

// Main thread only.
class VantryTilePictures {
public:
    const std::map<std::string, ImageRef>& images() const { return images_; }
    // The device that stands for the program in the window: the cut, else the first camera.
    const std::optional<std::string>& fallback() const { return fallback_; }
    void setImages(std::map<std::string, ImageRef> images) {
        if (images == images_) return;
        images_ = std::move(images);
        observers.notify();
    }
    void setFallback(std::optional<std::string> fallback) {
        if (fallback == fallback_) return;
        fallback_ = std::move(fallback);
        observers.notify();
    }
    Observers observers;

private:
    std::map<std::string, ImageRef> images_;
    std::optional<std::string> fallback_;
};

class VantryFeed : public std::enable_shared_from_this<VantryFeed> {
    struct Pass {};

public:
    static constexpr const char* queueLabel = "mirola.vantry.pictures";
    static constexpr double tickInterval = 1.0 / 30.0;
    static constexpr int thumbnailEvery = 3;
    static constexpr double staleAfter = 2.0;

    // What the feed reads, any thread (the pipeline's locked readers).
    struct Source {
        std::function<ImageRef()> program;
        std::function<std::map<std::string, CameraPipeline::NewestPicture>()> newestFrames;
        std::function<std::optional<CameraPipeline::LocalFrame>()> newestLocal;
        ClockFn clock;  // camera clock when none
        static Source of(std::shared_ptr<CameraPipeline> pipeline);
    };

    // `queue` none: a new serial queue with queueLabel.
    static std::shared_ptr<VantryFeed> create(std::shared_ptr<VantryProgramPicture> program,
                                              std::shared_ptr<VantryTilePictures> tiles, std::shared_ptr<Queue> main,
                                              Source source, std::shared_ptr<Queue> queue = nullptr);
    VantryFeed(Pass, std::shared_ptr<VantryProgramPicture> program, std::shared_ptr<VantryTilePictures> tiles,
               std::shared_ptr<Queue> main, Source source, std::shared_ptr<Queue> queue);
    ~VantryFeed();

    // Main thread.
    void start();
    void stop();  // the window shows nothing from here on
    void watch(std::vector<std::string> ids, std::optional<std::string> fallback);
    bool isRunning() const { return timer_ != nullptr; }

private:
    struct Decoded {
        double at = 0;
        ImageRef image;
    };
    void tick(uint64_t generation);
    void publish(uint64_t generation, std::function<void(VantryFeed&)> apply);

    const std::shared_ptr<VantryProgramPicture> program_;
    const std::shared_ptr<VantryTilePictures> tiles_;
    const std::shared_ptr<Queue> main_;
    const Source source_;
    const std::shared_ptr<Queue> queue_;
    std::shared_ptr<TimerSource> timer_;  // main thread
    std::atomic<uint64_t> generation_{0};  // bumped by start and stop

    // feed queue
    int64_t ticks_ = 0;
    ImageRef shownProgram_;
    std::map<std::string, Decoded> decoded_;
    std::vector<std::string> watched_;
};

}  // namespace mirola
