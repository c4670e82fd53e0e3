#include "CameraCore/Takes/TakeRepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>

namespace mirola {
namespace TakeRepair {
namespace {

uint32_t readUInt32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t readUInt64(const uint8_t* p) { return uint64_t(readUInt32(p)) << 32 | readUInt32(p + 4); }

// The walk over any source of bytes: read(offset, count, into) answers false
// when the bytes cannot be had.
using ReadFn = std::function<bool(int64_t, size_t, uint8_t*)>;

std::vector<Box> walk(int64_t length, const ReadFn& read) {
    std::vector<Box> out;
    int64_t offset = 0;
    while (offset + 8 <= length) {
        uint8_t head[16];
        if (!read(offset, 8, head)) break;
        const uint32_t small = readUInt32(head);
        std::string type;
        for (int i = 4; i < 8; ++i) {
            const uint8_t c = head[i];
            if (c < 0x80) {
                type.push_back(char(c));
            } else {
                type += "\xEF\xBF\xBD";  // not ASCII: replacement character
            }
        }
        int64_t size = small;
        if (small == 0) {
            size = length - offset;
        } else if (small == 1) {
            if (offset + 16 > length || !read(offset + 8, 8, head + 8)) break;
            const uint64_t large = readUInt64(head + 8);
            size = large > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : int64_t(large);
        }
        if (size < 8) break;
        if (size > length - offset) {
            out.push_back({type, offset, length + 1});
            break;
        }
        out.push_back({type, offset, offset + size});
        offset += size;
    }
    return out;
}

}  // namespace

std::vector<Box> boxes(std::span<const uint8_t> bytes) {
    return walk(int64_t(bytes.size()), [&](int64_t offset, size_t count, uint8_t* into) {
        std::copy_n(bytes.data() + offset, count, into);
        return true;
    });
}

CutResult cutToClosedFragments(const std::string& path) {
    // Only box headers are read, with pread: a file changing under us cannot
    // fault the process the way a mapping could.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return {false, errno};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return {false, e};
    }
    const int64_t length = st.st_size;
    int readError = 0;
    const auto found = walk(length, [&](int64_t offset, size_t count, uint8_t* into) {
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd, into + done, count - done, off_t(offset + int64_t(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                readError = n < 0 ? errno : EIO;
                return false;
            }
            done += size_t(n);
        }
        return true;
    });
    if (readError != 0) {
        ::close(fd);
        return {false, readError};
    }
    int64_t cut = -1;
    for (size_t i = 0; i + 1 < found.size(); ++i) {
        if (found[i].type == "moof" && found[i].closedIn(length) && found[i + 1].type == "mdat" &&
            found[i + 1].closedIn(length))
            cut = found[i + 1].end;
    }
    if (cut < 0) {
        ::close(fd);
        return {false, 0};
    }
    if (cut < length && ::ftruncate(fd, off_t(cut)) != 0) {
        const int e = errno;
        ::close(fd);
        return {false, e};
    }
    ::close(fd);
    return {true, 0};
}

}  // namespace TakeRepair

namespace TakeMetadata {

std::string isoDate(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::vector<MetadataItem> start(std::chrono::system_clock::time_point date) {
    return {MetadataItem{std::string(mediameta::creationDate), isoDate(date)}};
}

}  // namespace TakeMetadata
}  // namespace mirola
