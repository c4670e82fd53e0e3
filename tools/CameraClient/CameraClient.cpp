/*
 * Looks up cameras through the properties of a CameraSystem, pulls frames from one camera's source
 * stream and writes single frames to disk. The usual order is connect, find, start, then next
 * until enough frames came, then stop. Between start and stop the client holds the stream's queue,
 * and next gives nothing without it. The queue's handler wakes a waiting next through the shared
 * Arrivals object.
 */
#include "tools/CameraClient/CameraClient.h"

#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace mirola {

using namespace mediaio;

namespace {

// Unlike an empty string, nullopt says that the read failed or the value was not text. state
// passes that on, while cameras turns it into an empty name or UID.
std::optional<std::string> text(const Result<PropertyValue>& r) {
    auto* s = std::get_if<std::string>(&r.value);
    if (!r.ok() || s == nullptr) return std::nullopt;
    return *s;
}

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char above 127 may become.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

constexpr uint32_t stateSelector = code4("plst");

}  // namespace

CameraClient::CameraClient(std::shared_ptr<CameraSystem> system) : system_(std::move(system)) {}

CameraClient CameraClient::connect(const std::filesystem::path& socket) { return CameraClient(BusClient::connect(socket)); }

std::vector<CameraListing> CameraClient::cameras() const {
    std::vector<CameraListing> out;
    auto list = system_->getProperty(systemObject, {selector::devices});
    auto* ids = std::get_if<std::vector<uint32_t>>(&list.value);
    if (!list.ok() || ids == nullptr) return out;
    for (uint32_t id : *ids) {
        out.push_back(CameraListing{id, text(system_->getProperty(id, {selector::name})).value_or(""),
                                    text(system_->getProperty(id, {selector::uid})).value_or(""), state(id)});
    }
    return out;
}

// The cameras are listed afresh on each call. The first one that matches by name or UID wins, so
// of two cameras with the same name only the earlier is reached by name.
std::optional<CameraListing> CameraClient::find(const std::string& which) const {
    for (auto& c : cameras()) {
        if (lower(c.name) == lower(which) || lower(c.uid) == lower(which)) return c;
    }
    return std::nullopt;
}

std::optional<std::string> CameraClient::state(uint32_t device) const {
    if (!system_->hasProperty(device, {stateSelector})) return std::nullopt;
    return text(system_->getProperty(device, {stateSelector}));
}

// Members are set only after the stream has started, so a refused start leaves the client as it
// was.
Status CameraClient::start(uint32_t device) {
    auto streams = system_->getProperty(device, {selector::streams});
    auto* ids = std::get_if<std::vector<uint32_t>>(&streams.value);
    if (!streams.ok()) return streams.status;
    // A call app reads the first stream that leaves the device.
    uint32_t source = 0;
    for (uint32_t id : ids ? *ids : std::vector<uint32_t>{}) {
        auto dir = system_->getProperty(id, {selector::direction});
        auto* d = std::get_if<int64_t>(&dir.value);
        // A stream whose direction cannot be read is passed over like one with another direction.
        // If none is left, source stays 0 and the start fails with badStream.
        if (dir.ok() && d && *d == int64_t(Direction::source)) {
            source = id;
            break;
        }
    }
    if (source == 0) return status::badStream;
    auto queue = system_->copyBufferQueue(source);
    if (!queue.ok()) return queue.status;
    // The handler holds its own share of the Arrivals object and not a pointer to the client, so
    // the client can be moved while the stream runs. It is set before startStream so that the
    // first frame already wakes a reader.
    queue.value->setAlteredHandler([arrivals = arrivals_] {
        std::lock_guard lock(arrivals->mutex);
        arrivals->cv.notify_all();
    });
    if (Status st = system_->startStream(device, source); st != status::ok) return st;
    queue_ = queue.value;
    device_ = device;
    stream_ = source;
    return status::ok;
}

Status CameraClient::stop() {
    // The empty queue marks a stopped client, so a second stop just reports notRunning.
    if (!queue_) return status::notRunning;
    const Status st = system_->stopStream(device_, stream_);
    queue_->setAlteredHandler({});
    queue_.reset();
    return st;
}

std::optional<SampleBuffer> CameraClient::next(double seconds) {
    if (!queue_) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // The lock is held from the look into the queue until the wait begins. The handler takes the
    // same mutex, so its notification cannot fall between the two and be missed.
    std::unique_lock lock(arrivals_->mutex);
    for (;;) {
        if (auto frame = queue_->dequeue()) return frame;
        // After a timeout the queue is asked once more, for a frame that came right at the
        // deadline. Any other wakeup, even one without a cause, goes round the loop again.
        if (arrivals_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return queue_->dequeue();
    }
}

namespace FrameFile {

bool writePNG(const PixelBuffer& frame, const std::filesystem::path& file) {
    if (frame.format() != PixelFormat::bgra) return false;
    // Our rows are BGRA words in memory, which is Cairo's native layout here;
    // alpha is left out, camera pictures are opaque.
    auto* surface = cairo_image_surface_create_for_data(const_cast<uint8_t*>(frame.data()), CAIRO_FORMAT_RGB24,
                                                        int(frame.width()), int(frame.height()),
                                                        int(frame.bytesPerRow()));
    // Cairo draws on the frame's own rows without copying them. An unusable size or stride shows
    // up as an error status, and no file is written then.
    const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
                    cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    return ok;
}

bool writeRaw(const PixelBuffer& frame, const std::filesystem::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "wbe");
    if (out == nullptr) return false;
    // Only visible pixels are written, at 4 bytes each for BGRA and 2 otherwise. A row 1920 pixels
    // wide gives 7680 or 3840 bytes, whatever padding the buffer has.
    const size_t rowBytes = frame.format() == PixelFormat::bgra ? size_t(frame.width()) * 4 : size_t(frame.width()) * 2;
    bool ok = true;
    for (int64_t y = 0; y < frame.height() && ok; ++y)
        ok = std::fwrite(frame.data() + size_t(y) * frame.bytesPerRow(), 1, rowBytes, out) == rowBytes;
    // fclose stands first so that the file is closed even after a failed write. Its own result
    // counts too, since buffered bytes may reach the disk only here.
    return std::fclose(out) == 0 && ok;
}

}  // namespace FrameFile

}  // namespace mirola
