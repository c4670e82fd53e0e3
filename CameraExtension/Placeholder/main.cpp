// Writes the landscape camera's placeholder resource: the painted art at the
// landscape size as tightly packed 'BGRA' rows, top row first.
#include <cstdio>
#include <cstring>
#include <vector>

#include "Shared/CameraContract.h"
#include "Shared/PlaceholderArt.h"

namespace {

int usage(std::FILE* to, int code) {
    std::fprintf(to,
                 "usage: mirola-camera-placeholder OUTPUT\n"
                 "Paints the camera's placeholder picture into OUTPUT as BGRA rows (the build's\n"
                 "placeholder.bgra, which mirola-camera shows while no phone sends).\n");
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    using mirola::CameraContract;
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        return usage(stdout, 0);
    }
    // An option is never a file name: a mistyped one would leave an 8 MB file
    // named after it in the current folder.
    if (argc != 2 || argv[1][0] == '-') return usage(stderr, 2);
    const size_t rowBytes = size_t(CameraContract::width) * 4;
    std::vector<uint8_t> pixels(rowBytes * size_t(CameraContract::height));
    mirola::PlaceholderArt::paint(pixels.data(), CameraContract::width, CameraContract::height, rowBytes);
    std::FILE* out = std::fopen(argv[1], "wbe");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool ok = std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
    if (std::fclose(out) != 0 || !ok || pixels.size() != size_t(CameraContract::placeholderByteCount)) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
