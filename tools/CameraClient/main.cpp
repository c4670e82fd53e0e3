// mirola-camera-client: a camera client for users and tests.
//   mirola-camera-client list [--socket PATH]
//       prints every camera: id, name, UID and published state
//   mirola-camera-client save --camera NAME|UID [--frames N] [--format png|raw|none]
//                             [--out DIR] [--timeout SECONDS] [--socket PATH]
//       reads N frames of the camera's source stream as a call app does and
//       saves them as DIR/frame-0001.png (or .bgra / .2vuy raw rows); "none"
//       only reads them. Prints one line per frame: index, size, format.
// Exit codes: 0 done, 1 failure (no such camera, refused, frames stopped), 2 usage.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Platform/MediaIO/CameraBus.h"
#include "tools/CameraClient/CameraClient.h"

using namespace mirola;

namespace {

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
                 " [--timeout SECONDS] [--socket PATH]\n",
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
    if (mediaio::Status st = client.start(camera->id); st != mediaio::status::ok) {
        std::fprintf(stderr, "start refused: status %d\n", st);
        return 1;
    }
    for (long long i = 1; i <= frames; ++i) {
        auto frame = client.next(timeout);
        if (!frame) {
            std::fprintf(stderr, "no frame within %g s\n", timeout);
            return 1;
        }
        const PixelBuffer& image = *frame->image;
        const bool bgra = image.format() == PixelFormat::bgra;
        std::printf("%lld %lldx%lld %s\n", i, static_cast<long long>(image.width()),
                    static_cast<long long>(image.height()), bgra ? "BGRA" : "2vuy");
        std::fflush(stdout);
        if (format == "none") continue;
        char name[64];
        std::snprintf(name, sizeof name, "frame-%04lld.%s", i, format == "png" ? "png" : (bgra ? "bgra" : "2vuy"));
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
