#pragma once
// A take fed like the recorder feeds it, in real time: program pictures,
// phone JPEGs of one colour per camera and sound blocks every 10 ms; and
// what the delivered files hold, read back with ffmpeg.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CameraCore/Takes/VantryTake.h"
#include "Platform/Clock/Clock.h"
#include "tests/CameraCore/Takes/TakeFixtures.h"
#include "tests/Support/Jpeg.h"

namespace mirola::test {

struct Colour {
    int r = 0, g = 0, b = 0;
};

inline FrameBody solidJpeg(int width, int height, Colour c) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = uint8_t(c.r);
        rgb[i + 1] = uint8_t(c.g);
        rgb[i + 2] = uint8_t(c.b);
    }
    return std::make_shared<std::vector<uint8_t>>(jpegOf(rgb.data(), width, 0, height, TJPF_RGB));
}

inline std::shared_ptr<PixelBuffer> solidBuffer(int width, int height, Colour c) {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, width, height);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = buffer->data() + size_t(y) * buffer->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            row[4 * x] = uint8_t(c.b);
            row[4 * x + 1] = uint8_t(c.g);
            row[4 * x + 2] = uint8_t(c.r);
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

inline ReceivedFrame phoneFrame(const FrameBody& body, const std::string& device, double at) {
    ReceivedFrame f;
    f.body = body;
    f.device = device;
    f.receivedAt = at;
    return f;
}

// A mix ramping up by 1/48000 per sample from `first`, wrapping at 0.5.
inline std::vector<float> ramp(int64_t first, int samples) {
    std::vector<float> out(static_cast<size_t>(samples));
    for (int i = 0; i < samples; ++i) out[size_t(i)] = float(double((first + i) % 24000) / 48000.0);
    return out;
}

// Calls `step(k, t)` for every 10 ms tick k from now for `seconds`, at its
// camera-clock time t, sleeping until each is due.
inline void inRealTime(double seconds, const std::function<void(int, double)>& step) {
    const double t0 = CameraClock::now();
    const int ticks = int(std::lround(seconds * 100));
    for (int k = 0; k < ticks; ++k) {
        const double due = t0 + k * 0.01;
        while (CameraClock::now() < due) std::this_thread::sleep_for(std::chrono::microseconds(500));
        step(k, due);
    }
}

inline std::vector<std::filesystem::path> stopAndWait(VantryTake& take, double seconds = 180) {
    auto promise = std::make_shared<std::promise<std::vector<std::filesystem::path>>>();
    auto result = promise->get_future();
    take.stop([promise](std::vector<std::filesystem::path> files) { promise->set_value(std::move(files)); });
    if (result.wait_for(std::chrono::duration<double>(seconds)) != std::future_status::ready) return {};
    return result.get();
}

inline double number(const std::map<std::string, std::string>& probe, const std::string& key) {
    const auto it = probe.find(key);
    return it == probe.end() ? -1 : std::atof(it->second.c_str());
}

inline bool near(Colour a, Colour b, int tolerance = 12) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

struct Picture {
    double at = 0;  // its time in the file
    Colour colour;  // the mean colour of its middle
};

// Every picture of a file, in order.
inline std::vector<Picture> picturesOf(const std::filesystem::path& file) {
    const auto times = run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries", "packet=pts_time", "-of",
                            "csv=p=0", file.string()});
    std::vector<double> pts;
    for (size_t at = 0; at < times.out.size();) {
        const size_t end = times.out.find('\n', at);
        pts.push_back(std::atof(times.out.substr(at, end - at).c_str()));
        at = end == std::string::npos ? times.out.size() : end + 1;
    }
    std::sort(pts.begin(), pts.end());
    const auto pictures = run({"ffmpeg", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-vf",
                               "crop=16:16,scale=1:1:in_color_matrix=bt709:in_range=tv", "-f", "rawvideo", "-pix_fmt",
                               "rgb24", "-"});
    std::vector<Picture> out;
    for (size_t i = 0; i * 3 + 2 < pictures.out.size() && i < pts.size(); ++i)
        out.push_back({pts[i], Colour{uint8_t(pictures.out[i * 3]), uint8_t(pictures.out[i * 3 + 1]),
                                      uint8_t(pictures.out[i * 3 + 2])}});
    return out;
}

// The time in the file of its first picture near `colour`.
inline std::optional<double> firstTimeOf(const std::filesystem::path& file, Colour colour) {
    for (const auto& picture : picturesOf(file))
        if (near(picture.colour, colour)) return picture.at;
    return std::nullopt;
}

// How far apart two values of the ramp lie, which wraps at 0.5.
inline double rampDistance(double a, double b) {
    const double d = std::fmod(std::abs(a - b), 0.5);
    return std::min(d, 0.5 - d);
}

// The file's sound decoded to 48 kHz mono floats.
inline std::vector<float> soundOf(const std::filesystem::path& file) {
    const auto out = run({"ffmpeg", "-v", "error", "-i", file.string(), "-vn", "-ac", "1", "-ar", "48000", "-f",
                          "f32le", "-"});
    std::vector<float> samples(out.out.size() / 4);
    std::memcpy(samples.data(), out.out.data(), samples.size() * 4);
    return samples;
}

// The loudest sample between two times of a file's sound.
inline float peak(const std::vector<float>& samples, double from, double to) {
    float most = 0;
    for (size_t i = size_t(std::max(0.0, from * 48000)); i < samples.size() && double(i) < to * 48000; ++i)
        most = std::max(most, std::abs(samples[i]));
    return most;
}

}  // namespace mirola::test
