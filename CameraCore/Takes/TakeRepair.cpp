/*
 * Finds the last closed moof and mdat pair of a fragmented movie, cuts the file after it and
 * counts the pictures in the closed pairs. One box walk and one counting routine serve both bytes
 * in memory and an open file; each caller passes in its own way of reading. The walk yields
 * top-level boxes, the cut is chosen from that list, and the count opens moov for the picture
 * tracks before it reads any moof. The date text for a take's metadata is also made here.
 */
#include "CameraCore/Takes/TakeRepair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <functional>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

namespace mirola {
namespace TakeRepair {
namespace {

// Box sizes, track ids and sample counts are stored with the most significant byte first.
uint32_t readUInt32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
uint64_t readUInt64(const uint8_t* p) { return uint64_t(readUInt32(p)) << 32 | readUInt32(p + 4); }

// The walk over any source of bytes: read(offset, count, into) answers false
// when the bytes cannot be had.
using ReadFn = std::function<bool(int64_t, size_t, uint8_t*)>;

// A tail shorter than 8 bytes gives no box. A failed read also just ends the list, so a caller
// whose reads can fail must note the failure itself.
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
        // A size of 0 means the box runs to the end of the file, and 1 means that a 64-bit size
        // follows the type. Larger values than int64_t holds are clamped, which makes the box run
        // past the end below.
        int64_t size = small;
        if (small == 0) {
            size = length - offset;
        } else if (small == 1) {
            if (offset + 16 > length || !read(offset + 8, 8, head + 8)) break;
            const uint64_t large = readUInt64(head + 8);
            size = large > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : int64_t(large);
        }
        // A size below the header's 8 bytes cannot be right, and a size of 0 here would keep the
        // loop in place.
        if (size < 8) break;
        // Compared with the bytes left, because offset + size could overflow. In a file of 1000
        // bytes, a box at 900 that claims 200 is listed with end 1001, so closedIn(1000) is false,
        // and it is the last one.
        if (size > length - offset) {
            out.push_back({type, offset, length + 1});
            break;
        }
        out.push_back({type, offset, offset + size});
        offset += size;
    }
    return out;
}

// The boxes inside a box's body, each as (type, body); a child that runs
// past its parent ends the list.
template <class Fn>
void children(std::span<const uint8_t> body, Fn&& fn) {
    // `at` never passes body.size(), since each size is checked against the bytes left before it
    // is added; the unsigned subtraction therefore cannot wrap.
    size_t at = 0;
    while (body.size() - at >= 8) {
        uint64_t size = readUInt32(body.data() + at);
        size_t head = 8;
        if (size == 1) {
            if (body.size() - at < 16) return;
            size = readUInt64(body.data() + at + 8);
            head = 16;
        } else if (size == 0) {
            size = body.size() - at;
        }
        if (size < head || size > body.size() - at) return;
        const std::string_view type(reinterpret_cast<const char*>(body.data() + at + 4), 4);
        fn(type, body.subspan(at + head, size_t(size) - head));
        at += size_t(size);
    }
}

// Headers larger than this are not a take's: its moov and moofs are a few
// kilobytes.
constexpr int64_t maxHeaderBytes = 64 << 20;
// Keeps the running total far below the int64_t limit.
constexpr int64_t maxPictures = int64_t(1) << 48;

// The track ids whose handler is "vide".
std::set<uint32_t> pictureTracks(std::span<const uint8_t> moov) {
    std::set<uint32_t> out;
    children(moov, [&](std::string_view type, std::span<const uint8_t> trak) {
        if (type != "trak") return;
        std::optional<uint32_t> id;
        bool video = false;
        children(trak, [&](std::string_view t, std::span<const uint8_t> body) {
            if (t == "tkhd" && !body.empty()) {
                // Version 1 has 8-byte dates, so the id is at 4 + 8 + 8 = 20; otherwise they take
                // 4 bytes each and it is at 4 + 4 + 4 = 12.
                const size_t at = body[0] == 1 ? 20 : 12;  // after version, flags and the two dates
                if (body.size() >= at + 4) id = readUInt32(body.data() + at);
            } else if (t == "mdia") {
                children(body, [&](std::string_view m, std::span<const uint8_t> hdlr) {
                    if (m == "hdlr" && hdlr.size() >= 12 && std::string_view(reinterpret_cast<const char*>(hdlr.data() + 8), 4) == "vide")
                        video = true;
                });
            }
        });
        // Decided once the whole trak is read, so tkhd and mdia may come in either order.
        if (id && video) out.insert(*id);
    });
    return out;
}

// The samples a moof lists for the given tracks; none when it cannot say.
std::optional<int64_t> samplesIn(std::span<const uint8_t> moof, const std::set<uint32_t>& tracks) {
    // One traf without a track id, or one trun too short for its count, makes the whole moof
    // unreadable, even when it belongs to a sound track. A wrong count is worse than none.
    int64_t count = 0;
    bool readable = true;
    children(moof, [&](std::string_view type, std::span<const uint8_t> traf) {
        if (type != "traf") return;
        std::optional<uint32_t> track;
        int64_t runs = 0;
        // The runs are summed first and added to the count only when the traf's track turns out to
        // be a picture track.
        children(traf, [&](std::string_view t, std::span<const uint8_t> body) {
            if (t == "tfhd") {
                if (body.size() >= 8) track = readUInt32(body.data() + 4);
            } else if (t == "trun") {
                if (body.size() >= 8)
                    runs += readUInt32(body.data() + 4);
                else
                    readable = false;
            }
        });
        if (!track) readable = false;
        else if (tracks.count(*track)) count += runs;
    });
    return readable ? std::optional(count) : std::nullopt;
}

// Pictures in the whole fragments of a file whose top-level boxes are
// `found`; `read` gives a box's bytes.
std::optional<int64_t> countPictures(const std::vector<Box>& found, int64_t length,
                                     const std::function<bool(const Box&, std::vector<uint8_t>&)>& read) {
    std::vector<uint8_t> bytes;
    std::optional<std::set<uint32_t>> tracks;
    int64_t count = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        const Box& box = found[i];
        // A torn moof is skipped because its fragment is not whole, but without a usable moov no
        // track can be told apart, so that ends the count.
        if (!box.closedIn(length) || box.end - box.start > maxHeaderBytes) {
            if (box.type == "moov") return std::nullopt;
            continue;
        }
        if (box.type == "moov") {
            if (!read(box, bytes)) return std::nullopt;
            tracks = pictureTracks(bytes);
        } else if (box.type == "moof" && i + 1 < found.size() && found[i + 1].type == "mdat" &&
                   found[i + 1].closedIn(length)) {
            // The tracks must be known by now: a moof pair ahead of moov gives no count.
            if (!tracks || tracks->empty() || !read(box, bytes)) return std::nullopt;
            const auto samples = samplesIn(bytes, *tracks);
            // More than a take could hold in a lifetime: not a take's count.
            if (!samples || *samples > maxPictures - count) return std::nullopt;
            count += *samples;
        }
    }
    // A usable moov with no whole fragment after it gives 0, not none.
    if (!tracks || tracks->empty()) return std::nullopt;
    return count;
}

// A box's body: past its 8- or 16-byte header.
size_t headerOf(std::span<const uint8_t> box) { return box.size() >= 8 && readUInt32(box.data()) == 1 ? 16 : 8; }

}  // namespace

std::optional<int64_t> pictures(std::span<const uint8_t> bytes) {
    const int64_t length = int64_t(bytes.size());
    return countPictures(boxes(bytes), length, [&](const Box& box, std::vector<uint8_t>& into) {
        const auto whole = bytes.subspan(size_t(box.start), size_t(box.end - box.start));
        const size_t head = headerOf(whole);
        // A box that announces a 64-bit size but is shorter than 16 bytes has no body to hand
        // over.
        if (whole.size() < head) return false;
        into.assign(whole.begin() + std::ptrdiff_t(head), whole.end());
        return true;
    });
}

std::vector<Box> boxes(std::span<const uint8_t> bytes) {
    // walk asks only for ranges inside the length it was given, so the copy needs no check of its
    // own.
    return walk(int64_t(bytes.size()), [&](int64_t offset, size_t count, uint8_t* into) {
        std::copy_n(bytes.data() + offset, count, into);
        return true;
    });
}

CutResult cutToClosedFragments(const std::string& path) {
    // Only box headers are read, with pread: a file changing under us cannot
    // fault the process the way a mapping could.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return {false, errno, std::nullopt};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close, which may set errno itself.
        const int e = errno;
        ::close(fd);
        return {false, e, std::nullopt};
    }
    const int64_t length = st.st_size;
    int readError = 0;
    const auto found = walk(length, [&](int64_t offset, size_t count, uint8_t* into) {
        size_t done = 0;
        while (done < count) {
            const ssize_t n = ::pread(fd, into + done, count - done, off_t(offset + int64_t(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // End of file before the measured length means the file shrank meanwhile; pread
                // sets no errno for that, so EIO stands in.
                readError = n < 0 ? errno : EIO;
                return false;
            }
            done += size_t(n);
        }
        return true;
    });
    // Must come before the cut: a walk ended by a read error lists too few boxes, and cutting by
    // that list would drop good fragments.
    if (readError != 0) {
        ::close(fd);
        return {false, readError, std::nullopt};
    }
    int64_t cut = -1;
    // The last matching pair wins. With pairs ending at 3000 and 5000 and a torn mdat up to 7000,
    // cut is 5000 and the last 2000 bytes go. The two boxes must be direct neighbours.
    for (size_t i = 0; i + 1 < found.size(); ++i) {
        if (found[i].type == "moof" && found[i].closedIn(length) && found[i + 1].type == "mdat" &&
            found[i + 1].closedIn(length))
            cut = found[i + 1].end;
    }
    if (cut < 0) {
        ::close(fd);
        // No error, no cut, and a count of 0 without looking at moov.
        return {false, 0, int64_t(0)};
    }
    // Counted while the list still matches the file. If the count fails, the cut goes ahead and
    // only `pictures` stays empty. Bodies are loaded for moov and moof alone, never for mdat.
    const auto counted = countPictures(found, length, [&](const Box& box, std::vector<uint8_t>& into) {
        into.resize(size_t(box.end - box.start));
        size_t done = 0;
        while (done < into.size()) {
            const ssize_t n = ::pread(fd, into.data() + done, into.size() - done, off_t(box.start + int64_t(done)));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += size_t(n);
        }
        const size_t head = headerOf(into);
        into.erase(into.begin(), into.begin() + std::ptrdiff_t(std::min(head, into.size())));
        return true;
    });
    // A file that already ends with its last whole fragment is not written to.
    if (cut < length && ::ftruncate(fd, off_t(cut)) != 0) {
        const int e = errno;
        ::close(fd);
        return {false, e, std::nullopt};
    }
    ::close(fd);
    return {true, 0, counted};
}

}  // namespace TakeRepair

namespace TakeMetadata {

std::string isoDate(std::chrono::system_clock::time_point date) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(date);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    // The text takes 20 characters and the closing zero, as in "1970-01-01T00:00:00Z" for time 0.
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

std::vector<MetadataItem> start(std::chrono::system_clock::time_point date) {
    return {MetadataItem{std::string(mediameta::creationDate), isoDate(date)}};
}

}  // namespace TakeMetadata
}  // namespace mirola
