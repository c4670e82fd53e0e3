#pragma once
// Small JPEG pictures for the panel tests, and a scripted pipeline reader
// that hands out the newest one.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Sources/Panel/FrameFeed.h"
#include "tests/Support/Jpeg.h"

namespace mirola::paneltest {

// A flat grey JPEG of the given size.
inline std::vector<uint8_t> jpeg(int width, int height, uint8_t grey = 128) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 3, grey);
    return test::jpegOf(pixels.data(), width, 0, height, TJPF_RGB, TJSAMP_420, 80);
}

// What the pipeline shows the panel: its newest picture and count, whether
// it streams, the phone's last mount. Fields are read and written under `lock`.
struct ScriptedPipeline {
    std::mutex lock;
    FrameBody bytes;
    int64_t count = 0;
    bool streaming = false;
    std::optional<std::string> mount;

    void picture(int64_t n, std::vector<uint8_t> data) {
        std::lock_guard g(lock);
        bytes = std::make_shared<const std::vector<uint8_t>>(std::move(data));
        count = n;
        streaming = true;
    }
    StreamServer::Reader reader() {
        StreamServer::Reader r;
        r.newestFrame = [this] {
            std::lock_guard g(lock);
            return std::make_pair(bytes, count);
        };
        r.isStreaming = [this] {
            std::lock_guard g(lock);
            return streaming;
        };
        r.lastMount = [this] {
            std::lock_guard g(lock);
            return mount;
        };
        return r;
    }
};

}  // namespace mirola::paneltest
