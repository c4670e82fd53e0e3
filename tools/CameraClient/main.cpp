// mirola-camera-client: a camera client for users and tests.
//   mirola-camera-client list [--socket PATH]
//       prints every camera: id, name, UID and published state
//   mirola-camera-client save --camera NAME|UID [--frames N] [--format png|raw|none]
//                             [--out DIR] [--timeout SECONDS] [--skip-placeholder] [--socket PATH]
//       reads N frames of the camera's source stream as a call app does and
//       saves them as DIR/frame-0001.png (or .bgra / .2vuy raw rows); "none"
//       only reads them. Prints one line per frame: index, size, format.
//       --skip-placeholder neither counts nor saves the camera's placeholder,
//       which it shows while Mirola sends it nothing (also for a moment after
//       a reader starts, until Mirola sends).
// Exit codes: 0 done, 1 failure (no such camera, refused, frames stopped), 2 usage.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "CameraExtension/ExtensionResources.h"
#include "Platform/MediaIO/CameraBus.h"
#include "Shared/YUVConverter.h"
#include "tools/CameraClient/CameraClient.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {

bool flag(int argc, char** argv, const std::string& name) {
    for (int i = 2; i < argc; ++i) {
        if (argv[i] == name) return true;
    }
    return false;
}

// The placeholder file of the extension installed beside this client, else
// the built one.
fs::path placeholderFile() {
    std::error_code ec;
    const fs::path own = fs::read_symlink("/proc/self/exe", ec).parent_path();
    const fs::path data = ExtensionResources::dataFolder(own);
    if (!ec && data != own) return data / ExtensionResources::placeholderFileName;
    return MIROLA_CAMERA_PLACEHOLDER_PATH;
}

bool samePicture(const PixelBuffer& a, const PixelBuffer& b) {
    if (a.format() != b.format() || a.width() != b.width() || a.height() != b.height()) return false;
    const size_t rowBytes = size_t(a.width()) * (a.format() == PixelFormat::bgra ? 4 : 2);
    for (int64_t y = 0; y < a.height(); ++y) {
        if (std::memcmp(a.data() + size_t(y) * a.bytesPerRow(), b.data() + size_t(y) * b.bytesPerRow(), rowBytes) != 0)
            return false;
    }
    return true;
}

// Tells the camera's placeholder by its rows, made as the extension makes
// them (in either of the camera's pixel formats).
class Placeholder {
public:
    explicit Placeholder(PixelBufferRef bgra) : bgra_(std::move(bgra)) {}
    bool shows(const PixelBuffer& image) {
        if (!bgra_) return false;
        if (image.format() == PixelFormat::bgra) return samePicture(image, *bgra_);
        if (!yuv_) yuv_ = converter_.convert(*bgra_);
        return yuv_ && samePicture(image, *yuv_);
    }

private:
    PixelBufferRef bgra_, yuv_;
    YUVConverter converter_;
};

std::string option(int argc, char** argv, const std::string& name, std::string fallback) {
    for (int i = 2; i + 1 < argc; ++i) {
        if (argv[i] == name) return argv[i + 1];
    }
    return fallback;
}

int usage(const char* program, bool asked = false) {
    std::fprintf(asked ? stdout : stderr,
                 "usage: %s list [--socket PATH]\n"
                 "       %s save --camera NAME|UID [--frames N] [--format png|raw|none] [--out DIR]"
                 " [--timeout SECONDS] [--skip-placeholder] [--socket PATH]\n"
                 "--skip-placeholder neither counts nor saves the camera's placeholder, which it shows while\n"
                 "Mirola sends it nothing (also for a moment after a reader starts); it gives up after\n"
                 "--timeout seconds (default 5) of only the placeholder.\n",
                 program, program);
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage(argv[0]);
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h") return usage(argv[0], true);
    const std::string socket = option(argc, argv, "--socket", mediaio::CameraBus::socketPath().string());
    auto client = CameraClient::connect(socket);

    if (mode == "list") {
        auto cameras = client.cameras();
        if (cameras.empty()) {
            std::fprintf(stderr, "no cameras on %s\n", socket.c_str());
            return 1;
        }
        for (const auto& c : cameras)
            std::printf("%u\t%s\t%s\t%s\n", c.id, c.name.c_str(), c.uid.c_str(), c.state.value_or("-").c_str());
        return 0;
    }
    if (mode != "save") return usage(argv[0]);

    const std::string which = option(argc, argv, "--camera", "");
    const std::string format = option(argc, argv, "--format", "png");
    const std::string out = option(argc, argv, "--out", ".");
    char* end = nullptr;
    const std::string framesText = option(argc, argv, "--frames", "1");
    const long long frames = std::strtoll(framesText.c_str(), &end, 10);
    const double timeout = std::atof(option(argc, argv, "--timeout", "5").c_str());
    if (which.empty() || *end != '\0' || frames < 1 || timeout <= 0 ||
        (format != "png" && format != "raw" && format != "none"))
        return usage(argv[0]);

    auto camera = client.find(which);
    if (!camera) {
        std::fprintf(stderr, "no camera named %s on %s\n", which.c_str(), socket.c_str());
        return 1;
    }
    std::optional<Placeholder> placeholder;
    if (flag(argc, argv, "--skip-placeholder")) {
        const CameraDeviceSpec* spec = nullptr;
        for (const CameraDeviceSpec& s : CameraContract::devices())
            if (s.deviceUID == camera->uid) spec = &s;
        if (!spec) {
            std::fprintf(stderr, "--skip-placeholder: %s is none of Mirola's cameras\n", which.c_str());
            return 1;
        }
        placeholder.emplace(ExtensionResources::loadPlaceholder(*spec, placeholderFile()));
    }
    if (mediaio::Status st = client.start(camera->id); st != mediaio::status::ok) {
        std::fprintf(stderr, "start refused: status %d\n", st);
        return 1;
    }
    auto lastTaken = std::chrono::steady_clock::now();
    for (long long i = 1; i <= frames;) {
        auto frame = client.next(timeout);
        if (!frame) {
            std::fprintf(stderr, "no frame within %g s\n", timeout);
            return 1;
        }
        const PixelBuffer& image = *frame->image;
        if (placeholder && placeholder->shows(image)) {
            if (std::chrono::steady_clock::now() - lastTaken > std::chrono::duration<double>(timeout)) {
                std::fprintf(stderr, "only the placeholder for %g s: Mirola sends this camera nothing\n", timeout);
                return 1;
            }
            continue;
        }
        lastTaken = std::chrono::steady_clock::now();
        const long long index = i++;
        const bool bgra = image.format() == PixelFormat::bgra;
        std::printf("%lld %lldx%lld %s\n", index, static_cast<long long>(image.width()),
                    static_cast<long long>(image.height()), bgra ? "BGRA" : "2vuy");
        std::fflush(stdout);
        if (format == "none") continue;
        char name[64];
        std::snprintf(name, sizeof name, "frame-%04lld.%s", index, format == "png" ? "png" : (bgra ? "bgra" : "2vuy"));
        const std::string path = out + "/" + name;
        const bool saved = format == "png" ? FrameFile::writePNG(image, path) : FrameFile::writeRaw(image, path);
        if (!saved) {
            std::fprintf(stderr, "cannot write %s%s\n", path.c_str(), bgra ? "" : " (PNG needs BGRA; use --format raw)");
            return 1;
        }
    }
    client.stop();
    return 0;
}
