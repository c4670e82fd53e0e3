#include <cstdio>
#include <cstring>

namespace {
void printUsage() {
    std::printf(
        "Mirola %s: your phone as this computer's camera and microphone.\n"
        "usage: mirola [--help]\n",
        MIROLA_VERSION);
}
}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        printUsage();
        return 0;
    }
    printUsage();
    return 0;
}
