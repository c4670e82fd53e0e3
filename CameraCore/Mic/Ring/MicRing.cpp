#include "CameraCore/Mic/Ring/MicRing.h"

#include <cstring>
#include <sys/stat.h>

#include "Platform/Paths/Paths.h"

namespace mirola {

std::filesystem::path MicRing::path() {
    std::filesystem::path dir = paths::runtimeDir();
    // No safe folder means no ring, never a ring in the working directory.
    if (dir.empty()) return {};
    return dir / fileName;
}

void MicRing::silence(void* base) {
    if (base == nullptr) return;
    std::memset(static_cast<unsigned char*>(base) + headerBytes, 0, audioBytes);
}

bool MicRing::acceptsExisting(uint16_t mode, uid_t uid, uint16_t nlink, uid_t me) {
    return (mode & S_IFMT) == S_IFREG && uid == me && nlink == 1;
}

}  // namespace mirola
