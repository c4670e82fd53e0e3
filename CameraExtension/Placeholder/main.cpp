// Writes the landscape camera's placeholder resource: the painted art at the
// landscape size as tightly packed 'BGRA' rows, top row first.
#include <cstdio>
#include <vector>

#include "Shared/CameraContract.h"
#include "Shared/PlaceholderArt.h"

int main(int argc, char** argv) {
    using mirola::CameraContract;
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 2;
    }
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
