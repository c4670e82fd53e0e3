/*
 * Turns an encoded access unit into what a media file stores, without decoding the picture.
 * split() sorts the units that nalUnits() cuts; its parameter sets are meant for format(), its
 * picture units for sample(). format() accepts sets only if spsSize() can read a size from the
 * first SPS. The functions share no state, and the ones that can refuse their input return none.
 */
#include "CameraCore/Takes/H264Units.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace mirola::H264Units {
namespace {

// The status a refused parameter set reports: "invalid parameter".
constexpr int unusableStatus = -12710;

// Reads bits of a unit's payload with the emulation-prevention bytes removed.
class BitReader {
public:
    // Drops the 03 that follows two zero bytes: 00 00 03 01 is read as 00 00 01. The zero count
    // restarts after it, so 00 00 03 00 00 03 loses both.
    explicit BitReader(std::span<const uint8_t> unit) {
        rbsp_.reserve(unit.size());
        int zeros = 0;
        for (uint8_t b : unit) {
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            rbsp_.push_back(b);
        }
    }
    bool ok() const { return ok_; }
    void fail() { ok_ = false; }
    // Reads the highest bit of each byte first. Past the end it returns 0 and clears ok_ for good,
    // so callers can read on and check once at the end.
    uint32_t bit() {
        if (pos_ >= rbsp_.size() * 8) {
            ok_ = false;
            return 0;
        }
        const uint32_t v = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return v;
    }
    uint32_t bits(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    // Exp-Golomb; values past 2^31 are refused.
    uint32_t ue() {
        // Counts zeros up to the first 1, then reads as many bits again: 00101 has two zeros, so
        // it gives 3 + 1 = 4.
        int leading = 0;
        while (ok_ && bit() == 0) {
            // With at most 31 zeros the largest value is 2^32 - 2, so the sums here, in se() and
            // in spsSize() do not wrap.
            if (++leading > 31) {
                ok_ = false;
                return 0;
            }
        }
        if (!ok_) return 0;
        return (uint32_t(1) << leading) - 1 + bits(leading);
    }
    // Codes 1, 2, 3, 4 stand for 1, -1, 2, -2.
    int32_t se() {
        const uint32_t v = ue();
        return (v & 1) ? int32_t((v + 1) / 2) : -int32_t(v / 2);
    }

private:
    std::vector<uint8_t> rbsp_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// The values are not kept but must be followed, since they decide how many codes the list holds.
// Once next is 0 no more are read: a first delta of -8 gives 8 - 8 = 0 and ends the list after one
// code.
void skipScalingList(BitReader& r, int size) {
    int last = 8, next = 8;
    for (int j = 0; j < size && r.ok(); ++j) {
        if (next != 0) {
            // A delta outside a byte's range is no stream an encoder writes.
            const int32_t delta = r.se();
            if (delta < -128 || delta > 127) {
                r.fail();
                return;
            }
            next = (last + delta + 256) % 256;
        }
        last = next == 0 ? last : next;
    }
}

// Writes two bytes, high one first: 300 becomes 01 2C. format() skips sets too long for this.
void putLength(Bytes& out, size_t n) {
    out.push_back(uint8_t(n >> 8));
    out.push_back(uint8_t(n));
}

}  // namespace

std::vector<Bytes> nalUnits(std::span<const uint8_t> bytes) {
    std::vector<Bytes> units;
    const size_t length = bytes.size();
    std::optional<size_t> open;
    // Ends the open unit, if there is one, so bytes before the first start code are ignored. Zeros
    // at its end are cut, among them the extra one of a 00 00 00 01 start code.
    auto close = [&](size_t end) {
        if (!open) return;
        const size_t start = *open;
        while (end > start && bytes[end - 1] == 0) --end;
        // Empty units are left out, which lets split() read unit[0] unchecked.
        if (end > start) units.emplace_back(bytes.begin() + ptrdiff_t(start), bytes.begin() + ptrdiff_t(end));
    };
    // A start code is 00 00 01: look for its 01 with memchr, then at the two
    // bytes before it, instead of comparing at every byte.
    size_t i = 0;
    while (i + 2 < length) {
        const auto* one = static_cast<const uint8_t*>(std::memchr(bytes.data() + i + 2, 1, length - i - 2));
        if (!one) break;
        const size_t at = static_cast<size_t>(one - bytes.data());
        if (bytes[at - 1] == 0 && bytes[at - 2] == 0) {
            close(at - 2);
            open = at + 1;
            i = at + 1;
        } else {
            // The search begins at i + 2, so this continues with the byte right after the 01 just
            // rejected.
            i = at - 1;
        }
    }
    close(length);
    return units;
}

Split split(std::span<const uint8_t> accessUnit) {
    Split out;
    for (auto& unit : nalUnits(accessUnit)) {
        // The low five bits hold the type: 0x67 gives 7.
        const int type = unit[0] & 0x1F;
        if (type == 7 || type == 8)
            out.parameterSets.push_back(std::move(unit));
        else if (type != 9)
            out.picture.push_back(std::move(unit));
    }
    return out;
}

// Fields have varying lengths, so even those that do not affect the size must be read in order to
// reach the ones that do.
std::optional<SpsSize> spsSize(std::span<const uint8_t> sps) {
    if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return std::nullopt;
    BitReader r(sps.subspan(1));
    const uint32_t profile = r.bits(8);
    r.bits(16);  // constraint flags, level
    if (r.ue() > 31) return std::nullopt;
    uint32_t chroma = 1;
    bool separatePlanes = false;
    switch (profile) {
        // Only these profiles carry the chroma format, bit depths and scaling lists; for others
        // chroma stays 1, which is 4:2:0.
        case 100: case 110: case 122: case 244: case 44: case 83: case 86: case 118: case 128: case 138: case 139:
        case 134: case 135:
            chroma = r.ue();
            if (chroma > 3) return std::nullopt;
            if (chroma == 3) separatePlanes = r.bit();
            if (r.ue() > 6 || r.ue() > 6) return std::nullopt;  // bit depths
            r.bit();
            if (r.bit()) {
                // A flag bit before each list tells whether it is there. The first six hold 16
                // entries, the rest 64.
                for (int i = 0; i < (chroma != 3 ? 8 : 12); ++i)
                    if (r.bit()) skipScalingList(r, i < 6 ? 16 : 64);
            }
            break;
        default:
            break;
    }
    if (r.ue() > 12) return std::nullopt;  // log2_max_frame_num - 4
    const uint32_t pocType = r.ue();
    if (pocType == 0) {
        if (r.ue() > 12) return std::nullopt;
    } else if (pocType == 1) {
        r.bit();
        r.se();
        r.se();
        const uint32_t cycle = r.ue();
        if (cycle > 255) return std::nullopt;
        for (uint32_t i = 0; i < cycle && r.ok(); ++i) r.se();
    } else if (pocType != 2) {
        return std::nullopt;
    }
    r.ue();  // max_num_ref_frames
    r.bit();
    // Sizes are stored less one, in 16-pixel macroblocks: 119 means 120 across, or 1920 pixels.
    const uint32_t widthMbs = r.ue() + 1;
    // Without frameMbsOnly each unit is two macroblocks high, hence the factor 2 - frameMbsOnly
    // below.
    const uint32_t heightUnits = r.ue() + 1;
    const uint32_t frameMbsOnly = r.bit();
    if (!frameMbsOnly) r.bit();
    r.bit();  // direct_8x8_inference
    uint32_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
    if (r.bit()) {
        cropLeft = r.ue();
        cropRight = r.ue();
        cropTop = r.ue();
        cropBottom = r.ue();
    }
    // One check covers all reads above, as a failed read leaves ok() false.
    if (!r.ok() || widthMbs > 1024 || heightUnits > 1024) return std::nullopt;
    const int64_t subWidth = (chroma == 1 || chroma == 2) && !separatePlanes ? 2 : 1;
    const int64_t subHeight = chroma == 1 && !separatePlanes ? 2 : 1;
    const int64_t cropX = chroma == 0 || separatePlanes ? 1 : subWidth;
    // Cropping counts in chroma steps, and in double rows when fields are allowed. For 4:2:0
    // frames of 68 units with a bottom crop of 4, the height is 1088 - 2 * 4 = 1080.
    const int64_t cropY = (chroma == 0 || separatePlanes ? 1 : subHeight) * (2 - frameMbsOnly);
    const int64_t width = int64_t(widthMbs) * 16 - cropX * (int64_t(cropLeft) + cropRight);
    const int64_t height = int64_t(2 - frameMbsOnly) * heightUnits * 16 - cropY * (int64_t(cropTop) + cropBottom);
    if (width <= 0 || height <= 0) return std::nullopt;
    return SpsSize{int(width), int(height)};
}

std::optional<H264Format> format(const std::vector<Bytes>& parameterSets) {
    if (parameterSets.empty()) return std::nullopt;
    std::vector<const Bytes*> sps, pps;
    for (const auto& set : parameterSets) {
        if (set.empty() || set.size() > 0xFFFF) continue;
        ((set[0] & 0x1F) == 7 ? sps : pps).push_back(&set);
    }
    std::optional<SpsSize> size;
    // The record has 5 bits for the SPS count and 8 for the PPS count, hence 31 and 255.
    if (!sps.empty() && !pps.empty() && sps.size() <= 31 && pps.size() <= 255) size = spsSize(*sps.front());
    if (!size) {
        std::printf("Mirola host: unusable SPS/PPS (%d)\n", unusableStatus);
        std::fflush(stdout);
        return std::nullopt;
    }
    H264Format out;
    out.width = size->width;
    out.height = size->height;
    const Bytes& first = *sps.front();
    // spsSize() has refused an SPS under 4 bytes, so first[3] exists. The low bits of 0xFF say
    // lengths take 4 bytes; one SPS makes the next byte 0xE1.
    out.avcC = {1, first[1], first[2], first[3], 0xFF, uint8_t(0xE0 | sps.size())};
    for (const Bytes* s : sps) {
        putLength(out.avcC, s->size());
        out.avcC.insert(out.avcC.end(), s->begin(), s->end());
    }
    out.avcC.push_back(uint8_t(pps.size()));
    for (const Bytes* p : pps) {
        putLength(out.avcC, p->size());
        out.avcC.insert(out.avcC.end(), p->begin(), p->end());
    }
    return out;
}

std::optional<EncodedPicture> sample(const std::vector<Bytes>& units, bool keyframe) {
    size_t total = 0;
    for (const auto& unit : units) {
        if (unit.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
        // Four more bytes per unit for its length, so the buffer is allocated once.
        total += unit.size() + 4;
    }
    auto bytes = std::make_shared<Bytes>();
    bytes->reserve(total);
    for (const auto& unit : units) {
        const auto n = uint32_t(unit.size());
        // A unit of 5 bytes is preceded by 00 00 00 05.
        bytes->insert(bytes->end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        bytes->insert(bytes->end(), unit.begin(), unit.end());
    }
    return EncodedPicture{std::move(bytes), keyframe};
}

}  // namespace mirola::H264Units
