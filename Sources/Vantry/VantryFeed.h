#pragma once
// Pictures for the Vantry window while it is open: the program picture as
// the pipeline composes it (handed on by reference, never copied), and a
// thumbnail of each watched device's newest picture at most ten times a
// second. Each also comes scaled to the size the window draws it at, once
// the window said that size: drawing is then a copy of pixels, where
// scaling a picture as it is drawn cost the main thread more than the rest
// of the window and handed pieces to Qt's thread pool. Decoding and scaling
// run on the feed's queue "mirola.vantry.pictures"; the results are
// published on the main queue into the two picture objects the window
// observes.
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

// A box the window draws pictures in, in device pixels; 0 x 0 while not known.
struct PictureBox {
    int width = 0, height = 0;
    bool known() const { return width > 0 && height > 0; }
    bool operator==(const PictureBox&) const = default;
};

// Main thread only.
class VantryProgramPicture {
public:
    const ImageRef& image() const { return image_; }
    // The image fitted into `box`, aspect kept; none while the box is not known.
    const ImageRef& shown() const { return shown_; }
    const PictureBox& box() const { return box_; }
    void setImage(ImageRef image, ImageRef shown = nullptr, PictureBox box = {}) {
        if (image == image_ && shown == shown_ && box == box_) return;
        image_ = std::move(image);
        shown_ = std::move(shown);
        box_ = box;
        observers.notify();
    }
    Observers observers;

private:
    ImageRef image_, shown_;
    PictureBox box_;
};

// Main thread only.
class VantryTilePictures {
public:
    const std::map<std::string, ImageRef>& images() const { return images_; }
    // Each image covering `box` (cut as the tiles cut it); none while the box is not known.
    const std::map<std::string, ImageRef>& shown() const { return shown_; }
    const PictureBox& box() const { return box_; }
    // The device that stands for the program in the window: the cut, else the first camera.
    const std::optional<std::string>& fallback() const { return fallback_; }
    void setImages(std::map<std::string, ImageRef> images, std::map<std::string, ImageRef> shown = {},
                   PictureBox box = {}) {
        if (images == images_ && shown == shown_ && box == box_) return;
        images_ = std::move(images);
        shown_ = std::move(shown);
        box_ = box;
        observers.notify();
    }
    void setFallback(std::optional<std::string> fallback) {
        if (fallback == fallback_) return;
        fallback_ = std::move(fallback);
        observers.notify();
    }
    Observers observers;

private:
    std::map<std::string, ImageRef> images_, shown_;
    PictureBox box_;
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
    // The sizes the window draws the program and a tile's picture at; any
    // thread. Pictures come scaled to them from the next tick on.
    void setProgramBox(PictureBox box) { programBox_.store(pack(box)); }
    void setTileBox(PictureBox box) { tileBox_.store(pack(box)); }

private:
    struct Decoded {
        double at = 0;
        ImageRef image, shown;
    };
    static uint64_t pack(PictureBox box) { return uint64_t(uint32_t(box.width)) << 32 | uint32_t(box.height); }
    static PictureBox unpack(uint64_t v) { return {int(v >> 32), int(v & 0xFFFFFFFF)}; }
    void tick(uint64_t generation);
    void publish(uint64_t generation, std::function<void(VantryFeed&)> apply);

    const std::shared_ptr<VantryProgramPicture> program_;
    const std::shared_ptr<VantryTilePictures> tiles_;
    const std::shared_ptr<Queue> main_;
    const Source source_;
    const std::shared_ptr<Queue> queue_;
    std::shared_ptr<TimerSource> timer_;  // main thread
    std::atomic<uint64_t> generation_{0};  // bumped by start and stop
    std::atomic<uint64_t> programBox_{0}, tileBox_{0};

    // feed queue
    int64_t ticks_ = 0;
    ImageRef shownProgram_;
    PictureBox shownProgramBox_, shownTileBox_;
    std::map<std::string, Decoded> decoded_;
    std::vector<std::string> watched_;
};

}  // namespace mirola
