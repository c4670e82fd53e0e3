#pragma once
// Helpers for camera pipeline tests and benchmarks: pictures with known
// colour blocks as JPEG, pixel checks, a phone that posts over real TCP and
// a sender gate that admits test phones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <functional>
#include <thread>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <turbojpeg.h>

#include "CameraCore/Camera/CameraPipeline.h"
#include "Platform/Process/ProcessIdentity.h"
#include "Shared/CameraContract.h"
#include "tests/Support/Jpeg.h"
#include "tools/CameraBusTest/ChildProcess.h"
#include "tools/CameraBusTest/TestCameraProvider.h"

namespace mirola::pipelinetest {

// Left half `left`, right half `right`: tells a mirrored or turned picture
// from a right one, and both colours survive JPEG well.
inline std::vector<uint8_t> blocksJpeg(int width, int height, RGB8 left, RGB8 right) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const RGB8 c = x < width / 2 ? left : right;
            uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
        }
    }
    return test::jpegOf(rgb.data(), width, 0, height, TJPF_RGB);
}

// A camera-like picture: a scene's texture (soft light, edges, fine detail)
// and sensor noise, which JPEG keeps at about 300 KB for 1920 x 1080 at the
// phones' quality, with a flat `patch` in the middle sixth that survives
// scaling and compression. The same seed gives the same scene.
inline std::vector<uint8_t> cameraJpeg(int width, int height, RGB8 patch, uint32_t seed = 1, int quality = 85) {
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    uint32_t noise = seed * 2654435761u + 12345u;
    const double fx = 6.2831853 / double(width), fy = 6.2831853 / double(height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(size_t(y) * size_t(width) + size_t(x)) * 3];
            const bool inPatch = std::abs(x - width / 2) < width / 12 && std::abs(y - height / 2) < height / 12;
            if (inPatch) {
                p[0] = patch.r;
                p[1] = patch.g;
                p[2] = patch.b;
                continue;
            }
            // Light falling across the room, a few objects' edges, fabric-like detail.
            const double light = 90 + 60 * std::sin(double(x) * fx * 0.7 + double(seed)) * std::cos(double(y) * fy * 0.5);
            const double edges = ((x / 97 + y / 61 + int(seed)) % 5) * 14.0;
            const double detail = 18 * std::sin(double(x) * 0.31 + double(y) * 0.17) * std::sin(double(y) * 0.23);
            for (int c = 0; c < 3; ++c) {
                noise = noise * 1664525u + 1013904223u;
                const double grain = double(int(noise >> 24) - 128) / 128.0 * 7;
                const double v = light + edges + detail * (c == 1 ? 1.0 : 0.6) + grain + c * 12;
                p[c] = uint8_t(std::clamp(v, 0.0, 255.0));
            }
        }
    }
    return test::jpegOf(rgb.data(), width, 0, height, TJPF_RGB, TJSAMP_420, quality);
}

inline constexpr RGB8 red{220, 30, 30};
inline constexpr RGB8 blue{30, 40, 220};
inline constexpr RGB8 green{30, 200, 60};
inline constexpr RGB8 yellow{230, 220, 40};

// B, G, R of one pixel of a 'BGRA' buffer.
inline RGB8 pixelAt(const uint8_t* data, size_t bytesPerRow, int64_t x, int64_t y) {
    const uint8_t* p = data + size_t(y) * bytesPerRow + size_t(x) * 4;
    return RGB8{p[2], p[1], p[0]};
}

inline bool near(RGB8 a, RGB8 b, int tolerance = 40) {
    return std::abs(int(a.r) - int(b.r)) <= tolerance && std::abs(int(a.g) - int(b.g)) <= tolerance &&
           std::abs(int(a.b) - int(b.b)) <= tolerance;
}

// One POST "/frame" (or any request) on its own connection; the status, or 0.
struct Reply {
    int status = 0;
    std::string head;
    std::string body;
};

inline Reply request(uint16_t port, const std::string& head, const std::vector<uint8_t>& body = {}) {
    Reply reply;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return reply;
    }
    std::string out = head;
    out.append(body.begin(), body.end());
    size_t sent = 0;
    while (sent < out.size()) {
        const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += size_t(n);
    }
    std::string in;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, size_t(n));
        const auto end = in.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto lengthAt = in.find("Content-Length: ");
        size_t length = 0;
        if (lengthAt != std::string::npos && lengthAt < end) length = std::stoul(in.substr(lengthAt + 16));
        if (in.size() >= end + 4 + length) {
            reply.head = in.substr(0, end + 4);
            reply.body = in.substr(end + 4, length);
            break;
        }
    }
    ::close(fd);
    if (reply.head.size() > 12) reply.status = std::atoi(reply.head.c_str() + 9);
    return reply;
}

inline std::string tokenFor(char fill) { return std::string(64, fill); }

inline int postFrame(uint16_t port, const std::string& token, const std::vector<uint8_t>& jpeg,
                     const std::string& mount = "lr") {
    const std::string head = "POST /frame HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: image/jpeg\r\nX-Mirola-Token: " +
                             token + "\r\nX-Mount: " + mount + "\r\nContent-Length: " + std::to_string(jpeg.size()) +
                             "\r\n\r\n";
    return request(port, head, jpeg).status;
}

// Admits two test phones by token: "a"*64 is phone-a, "b"*64 phone-b.
inline SenderGate testGate() {
    SenderGate gate;
    gate.exemptsLoopback = false;
    gate.phoneID = [](const PairingToken& token) -> std::optional<std::string> {
        const std::string hex = token.hex();
        if (hex == tokenFor('a')) return std::string("phone-a");
        if (hex == tokenFor('b')) return std::string("phone-b");
        return std::nullopt;
    };
    return gate;
}

inline std::string selfExe() { return process::programOf(::getpid())->path.string(); }

// Frame predicates.
inline std::function<bool(const PixelBuffer&)> colourAt(int64_t x, int64_t y, RGB8 colour, int tolerance = 40) {
    return [=](const PixelBuffer& b) {
        return x < b.width() && y < b.height() && near(pixelAt(b.data(), b.bytesPerRow(), x, y), colour, tolerance);
    };
}

// Every pixel of the 'BGRA' rows at `data` is `shown`'s.
inline bool samePixels(const Image& shown, const uint8_t* data, size_t bytesPerRow, int64_t width, int64_t height) {
    if (width != shown.width() || height != shown.height()) return false;
    for (int64_t y = 0; y < height; ++y) {
        if (std::memcmp(data + size_t(y) * bytesPerRow, shown.pixels() + size_t(y) * shown.bytesPerRow(),
                        size_t(width) * 4) != 0)
            return false;
    }
    return true;
}
inline std::function<bool(const PixelBuffer&)> samePicture(const Image& shown) {
    return [&shown](const PixelBuffer& b) {
        return b.format() == PixelFormat::bgra && samePixels(shown, b.data(), b.bytesPerRow(), b.width(), b.height());
    };
}

// The "Phone not connected" card the landscape camera shows.
inline ImageRef landscapeCard() {
    Compositor compositor;
    return Compositor::image(compositor.makeCard(CompositorGeometry::landscapeCanvas));
}

}  // namespace mirola::pipelinetest
