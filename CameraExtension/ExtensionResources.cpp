#include "CameraExtension/ExtensionResources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>

#include "Platform/Log/Log.h"
#include "Platform/Paths/Paths.h"
#include "Shared/PlaceholderArt.h"

namespace mirola::ExtensionResources {

namespace fs = std::filesystem;

int64_t buildNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
    }
    // Accumulated as a negative number so INT64_MIN fits too.
    int64_t value = 0;
    for (char c : text) {
        const int digit = c - '0';
        if (value < (std::numeric_limits<int64_t>::min() + digit) / 10) return 0;
        value = value * 10 - digit;
    }
    if (negative) return value;
    if (value == std::numeric_limits<int64_t>::min()) return 0;
    return -value;
}

fs::path dataFolder(const fs::path& executableFolder) {
    const fs::path installed = executableFolder.parent_path() / "lib" / "mirola";
    std::error_code ec;
    if (fs::exists(installed / appPathFileName, ec)) return installed;
    return executableFolder;
}

namespace {

// Reads exactly `bytes` bytes of a regular file into the buffer's rows; the
// size it found otherwise (-1 when it has none).
int64_t readRows(const fs::path& file, PixelBuffer& buffer, int64_t expected) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    // The size decides before anything is read, so a huge or wrong file
    // costs nothing.
    if (int64_t(st.st_size) != expected) {
        ::close(fd);
        return int64_t(st.st_size);
    }
    const size_t rowBytes = size_t(buffer.width()) * 4;
    for (int64_t y = 0; y < buffer.height(); ++y) {
        uint8_t* row = buffer.data() + size_t(y) * buffer.bytesPerRow();
        size_t got = 0;
        while (got < rowBytes) {
            const ssize_t n = ::read(fd, row + got, rowBytes - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                ::close(fd);
                return -1;
            }
            got += size_t(n);
        }
    }
    ::close(fd);
    return expected;
}

void plainFill(PixelBuffer& buffer) {
    const RGB8 c = CameraContract::placeholderBackgroundRGB;
    for (int64_t y = 0; y < buffer.height(); ++y) {
        uint8_t* p = buffer.data() + size_t(y) * buffer.bytesPerRow();
        for (int64_t x = 0; x < buffer.width(); ++x, p += 4) {
            p[0] = c.b;
            p[1] = c.g;
            p[2] = c.r;
            p[3] = 255;
        }
    }
}

}  // namespace

PixelBufferRef loadPlaceholder(const CameraDeviceSpec& spec, const fs::path& resource) {
    auto buffer = PixelBuffer::make(PixelFormat::bgra, spec.width, spec.height);
    if (!buffer) {
        log::error("pixel buffer failed: " + std::to_string(errno));
        return nullptr;
    }
    if (spec.placeholder == CameraDeviceSpec::Placeholder::generated) {
        PlaceholderArt::paint(buffer->data(), buffer->width(), buffer->height(), buffer->bytesPerRow());
    } else {
        // The resource's size must match this camera's rows as well as the
        // contract's byte count, or its rows would not fit the buffer.
        const int64_t rowsBytes = spec.width * spec.height * 4;
        const int64_t expected = rowsBytes == CameraContract::placeholderByteCount ? rowsBytes : -2;
        const int64_t found = readRows(resource, *buffer, expected);
        if (found != expected) {
            log::error("placeholder missing or wrong size: " + std::to_string(found) + " bytes, using a plain fill");
            plainFill(*buffer);
        }
    }
    using P = PixelBuffer::Propagation;
    buffer->setAttachment(pixelattach::colorPrimaries, pixelattach::itu709, P::yes);
    buffer->setAttachment(pixelattach::transferFunction, pixelattach::sRGB, P::yes);
    buffer->setAttachment(pixelattach::yCbCrMatrix, pixelattach::itu709, P::yes);
    return buffer;
}

std::optional<fs::path> recordedApp(const fs::path& appPathFile) {
    const auto text = paths::readFile(appPathFile, 4096);
    if (!text || text->empty()) return std::nullopt;
    std::string line = text->substr(0, text->find('\n'));
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    fs::path path(line);
    if (!path.is_absolute()) return std::nullopt;
    std::error_code ec;
    // The kernel shows a running program by its resolved path.
    auto resolved = fs::weakly_canonical(path, ec);
    return ec ? path : resolved;
}

std::optional<std::string> signingIDFor(const mediaio::ClientIdentity& client, const std::optional<fs::path>& app) {
    // The client's program is the path it was started from, so an app
    // started before an update replaced its file is the app all the same.
    if (!app || app->empty() || client.executable.empty() || client.executable != app->string()) return std::nullopt;
    return std::string(CameraContract::hostSigningID);
}

}  // namespace mirola::ExtensionResources
