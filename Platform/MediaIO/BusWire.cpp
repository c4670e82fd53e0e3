/*
 * Turns a Message into the bytes of one packet and back. encode() writes a header of magic and
 * type number, then the fields through a Writer. decode() checks that header, reads the fields in
 * the same order through a Reader, and accepts the packet if the reader ends without an error
 * exactly at the last byte. Fields carry no names on the wire, so a change to one direction needs
 * the matching change in the other.
 */
#include "Platform/MediaIO/BusWire.h"

#include <cstring>
#include <type_traits>

namespace mirola::mediaio::wire {

namespace {

class Writer {
public:
    void u8(uint8_t v) { out_.push_back(v); }
    void u16(uint16_t v) { raw(v); }
    void u32(uint32_t v) { raw(v); }
    void u64(uint64_t v) { raw(v); }
    // Signed numbers travel as their two's complement bits: -1 goes out as FF FF FF FF, and
    // Reader::i32() casts it back.
    void i32(int32_t v) { raw(uint32_t(v)); }
    void i64(int64_t v) { raw(uint64_t(v)); }
    // The bit pattern is sent, not a rounded or printed number, so values such as 0.1 and -0.0
    // arrive unchanged.
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        raw(bits);
    }
    // Length in bytes, then the bytes, with no terminator. No limit is applied here: a text longer
    // than maxText encodes, but decode() refuses the packet.
    void text(const std::string& s) {
        u32(uint32_t(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void address(const PropertyAddress& a) {
        u32(a.selector);
        u32(a.scope);
        u32(a.element);
    }
    // The variant index is the tag that Reader::value() switches on, so reordering the
    // alternatives of PropertyValue changes the format. An empty value is the tag alone. The
    // string "hi" takes 7 bytes: 03, then the length 02 00 00 00, then 68 69.
    void value(const PropertyValue& v) {
        u8(uint8_t(v.index()));
        if (auto* i = std::get_if<int64_t>(&v)) i64(*i);
        if (auto* d = std::get_if<double>(&v)) f64(*d);
        if (auto* s = std::get_if<std::string>(&v)) text(*s);
        if (auto* l = std::get_if<std::vector<uint32_t>>(&v)) {
            u32(uint32_t(l->size()));
            for (uint32_t x : *l) u32(x);
        }
    }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    template <typename T>
    void raw(T v) {
        // Shifting instead of copying memory makes the result independent of the host's byte
        // order: the 32-bit value 0x01020304 goes out as 04 03 02 01.
        for (size_t i = 0; i < sizeof(T); ++i) out_.push_back(uint8_t(uint64_t(v) >> (8 * i)));
    }
    std::vector<uint8_t> out_;
};

// Errors stick: after the first failed read ok_ stays false, and later number reads return 0
// without moving. decode() can therefore read a message straight through and judge it once at the
// end. pos_ stays at or below in_.size(), which keeps in_.size() - pos_ from wrapping.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> in) : in_(in) {}
    bool ok() const { return ok_; }
    bool done() const { return ok_ && pos_ == in_.size(); }

    uint8_t u8() { return uint8_t(raw(1)); }
    uint16_t u16() { return uint16_t(raw(2)); }
    uint32_t u32() { return uint32_t(raw(4)); }
    uint64_t u64() { return raw(8); }
    int32_t i32() { return int32_t(u32()); }
    int64_t i64() { return int64_t(u64()); }
    double f64() {
        const uint64_t bits = raw(8);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::string text() {
        const uint32_t n = u32();
        // ok_ has to be tested too: a failed u32() gives 0, which would otherwise pass as the
        // length of an empty text.
        if (!ok_ || n > maxText || n > in_.size() - pos_) return fail<std::string>();
        std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        return s;
    }
    // A list count that the rest of the packet can hold at minItem bytes each.
    uint32_t count(size_t minItem) {
        const uint32_t n = u32();
        // The maxList test comes before the multiplication, which keeps the product small. With
        // minItem 12 and 30 bytes left, a count of 2 passes and 3 fails, as it needs 36. A failure
        // returns 0, so the caller's loop does not run.
        if (!ok_ || n > maxList || size_t(n) * minItem > in_.size() - pos_) return fail<uint32_t>();
        return n;
    }
    PropertyAddress address() {
        PropertyAddress a;
        a.selector = u32();
        a.scope = u32();
        a.element = u32();
        return a;
    }
    PropertyValue value() {
        switch (u8()) {
            case 0: return std::monostate{};
            case 1: return i64();
            case 2: return f64();
            case 3: return text();
            case 4: {
                const uint32_t n = count(4);
                std::vector<uint32_t> list;
                list.reserve(n);
                for (uint32_t i = 0; i < n && ok_; ++i) list.push_back(u32());
                return list;
            }
            // The size of an unknown kind of value cannot be told, so there is no way to skip it
            // and read on.
            default: return fail<PropertyValue>();
        }
    }
    Direction direction() {
        const uint8_t d = u8();
        // Checked before the cast, so that a byte other than 0 or 1 does not become a Direction
        // with no named meaning.
        if (d > 1) return fail<Direction>();
        return Direction(d);
    }

    template <typename T>
    T fail() {
        ok_ = false;
        return T{};
    }

private:
    uint64_t raw(size_t n) {
        // A number is read whole or not at all: with 3 bytes left, a 4-byte read fails and leaves
        // pos_ where it was.
        if (!ok_ || in_.size() - pos_ < n) {
            ok_ = false;
            return 0;
        }
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(in_[pos_ + i]) << (8 * i);
        pos_ += n;
        return v;
    }
    std::span<const uint8_t> in_;
    size_t pos_ = 0;
    bool ok_ = true;
};

// Order and widths must match readFrame(). The fields add up to 68 bytes, so with the 6-byte
// header a Frame packet is 74 bytes long.
void writeFrame(Writer& w, const Frame& f) {
    w.u32(f.stream);
    w.u64(f.sequence);
    w.u64(f.bufferID);
    w.i64(f.timing.durationValue);
    w.i32(f.timing.durationTimescale);
    w.i64(f.timing.presentationNanos);
    w.u32(f.meta.pixelFormat);
    w.i64(f.meta.width);
    w.i64(f.meta.height);
    w.u64(f.meta.bytesPerRow);
}

Frame readFrame(Reader& r) {
    Frame f;
    f.stream = r.u32();
    f.sequence = r.u64();
    f.bufferID = r.u64();
    f.timing.durationValue = r.i64();
    f.timing.durationTimescale = r.i32();
    f.timing.presentationNanos = r.i64();
    f.meta.pixelFormat = r.u32();
    f.meta.width = r.i64();
    f.meta.height = r.i64();
    f.meta.bytesPerRow = r.u64();
    return f;
}

}  // namespace

std::vector<uint8_t> encode(const Message& message) {
    Writer w;
    w.u32(magic);
    // The type number is the position in the Message variant, and decode() repeats these positions
    // as the literals 0 to 12. An alternative inserted before the end would renumber the ones
    // after it.
    w.u16(uint16_t(message.index()));
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            // A type that matches no branch still compiles and goes out as a bare header, so a new
            // message with fields needs its own branch.
            if constexpr (std::is_same_v<T, ListDevices>) {
                w.u32(m.request);
            } else if constexpr (std::is_same_v<T, GetProperty>) {
                w.u32(m.request);
                w.u32(m.object);
                w.address(m.address);
            } else if constexpr (std::is_same_v<T, SetProperty>) {
                w.u32(m.request);
                w.u32(m.object);
                w.address(m.address);
                w.value(m.value);
            } else if constexpr (std::is_same_v<T, StartStream> || std::is_same_v<T, StopStream>) {
                w.u32(m.request);
                w.u32(m.stream);
            } else if constexpr (std::is_same_v<T, Frame>) {
                writeFrame(w, m);
            } else if constexpr (std::is_same_v<T, Release>) {
                w.u64(m.bufferID);
            } else if constexpr (std::is_same_v<T, DeviceList>) {
                w.u32(m.request);
                w.u32(uint32_t(m.devices.size()));
                for (const auto& d : m.devices) {
                    w.u32(d.key);
                    w.text(d.name);
                    w.text(d.uid);
                    w.u32(uint32_t(d.customProperties.size()));
                    for (const auto& a : d.customProperties) w.address(a);
                    w.u32(uint32_t(d.streams.size()));
                    for (const auto& s : d.streams) {
                        w.u32(s.key);
                        w.text(s.name);
                        w.text(s.streamID);
                        w.u8(uint8_t(s.direction));
                        w.u32(s.queueSize);
                    }
                }
            } else if constexpr (std::is_same_v<T, PropertyReply>) {
                w.u32(m.request);
                w.i32(m.status);
                w.value(m.value);
            } else if constexpr (std::is_same_v<T, StatusReply>) {
                w.u32(m.request);
                w.i32(m.status);
            } else if constexpr (std::is_same_v<T, PropertiesChanged>) {
                w.u32(m.object);
                w.u32(uint32_t(m.addresses.size()));
                for (size_t i = 0; i < m.addresses.size(); ++i) {
                    w.address(m.addresses[i]);
                    // Pads a short values list with empty values, so each address has a partner:
                    // two addresses with one value send that value and then a single 00 tag.
                    // Values beyond the last address are not sent.
                    w.value(i < m.values.size() ? m.values[i] : PropertyValue{});
                }
            } else if constexpr (std::is_same_v<T, DevicesChanged>) {
            } else if constexpr (std::is_same_v<T, SinkTaken>) {
                w.u32(m.stream);
            }
        },
        message);
    return w.take();
}

std::optional<Message> decode(std::span<const uint8_t> packet) {
    if (packet.size() > maxPacket) return std::nullopt;
    Reader r(packet);
    if (r.u32() != magic) return std::nullopt;
    const uint16_t type = r.u16();
    // A cut-off type reads as 0, which is also the number of ListDevices, so the failure is caught
    // before the switch.
    if (!r.ok()) return std::nullopt;
    Message out;
    switch (type) {
        case 0: out = ListDevices{r.u32()}; break;
        case 1: {
            GetProperty m;
            m.request = r.u32();
            m.object = r.u32();
            m.address = r.address();
            out = m;
            break;
        }
        case 2: {
            SetProperty m;
            m.request = r.u32();
            m.object = r.u32();
            m.address = r.address();
            m.value = r.value();
            out = std::move(m);
            break;
        }
        case 3: {
            StartStream m;
            m.request = r.u32();
            m.stream = r.u32();
            out = m;
            break;
        }
        case 4: {
            StopStream m;
            m.request = r.u32();
            m.stream = r.u32();
            out = m;
            break;
        }
        case 5: out = readFrame(r); break;
        case 6: out = Release{r.u64()}; break;
        case 7: {
            DeviceList m;
            m.request = r.u32();
            // Even a device with empty texts and lists takes 20 bytes (key, two lengths, two
            // counts), so a minimum of 16 refuses no valid list.
            const uint32_t n = r.count(16);
            // A failed read ends these loops early. A partly filled device may still be appended,
            // but the check after the switch discards the whole message.
            for (uint32_t i = 0; i < n && r.ok(); ++i) {
                DeviceInfo d;
                d.key = r.u32();
                d.name = r.text();
                d.uid = r.text();
                const uint32_t np = r.count(12);
                for (uint32_t j = 0; j < np && r.ok(); ++j) d.customProperties.push_back(r.address());
                // The smallest stream is 17 bytes: key, two empty texts and queue size at 4 each,
                // plus 1 for the direction.
                const uint32_t ns = r.count(17);
                for (uint32_t j = 0; j < ns && r.ok(); ++j) {
                    StreamInfo s;
                    s.key = r.u32();
                    s.name = r.text();
                    s.streamID = r.text();
                    s.direction = r.direction();
                    s.queueSize = r.u32();
                    d.streams.push_back(std::move(s));
                }
                m.devices.push_back(std::move(d));
            }
            out = std::move(m);
            break;
        }
        case 8: {
            PropertyReply m;
            m.request = r.u32();
            m.status = r.i32();
            m.value = r.value();
            out = std::move(m);
            break;
        }
        case 9: {
            StatusReply m;
            m.request = r.u32();
            m.status = r.i32();
            out = m;
            break;
        }
        case 10: {
            PropertiesChanged m;
            m.object = r.u32();
            // 12 bytes of address plus at least the 1-byte tag of its value.
            const uint32_t n = r.count(13);
            for (uint32_t i = 0; i < n && r.ok(); ++i) {
                m.addresses.push_back(r.address());
                m.values.push_back(r.value());
            }
            out = std::move(m);
            break;
        }
        case 11: out = DevicesChanged{}; break;
        case 12: out = SinkTaken{r.u32()}; break;
        default: return std::nullopt;
    }
    // Settles every case above at once: a failed read or leftover bytes refuse the packet.
    // ListDevices must be exactly 10 bytes, 6 of header and 4 of request; 9 or 11 give none.
    if (!r.done()) return std::nullopt;
    return out;
}

}  // namespace mirola::mediaio::wire
