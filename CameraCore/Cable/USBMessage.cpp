/*
 * Turns cable messages into bytes and back: a four-byte length, a type byte, then the payload.
 * Going out, encoded() has appendBody() lay out the fields; coming in, USBDecoder cuts the stream
 * by length and hands each body to fromBody(), which reads the fields in the same order. A hello's
 * payload is JSON, read by a streaming parser that keeps only top-level members. The decoder's
 * buffer carries state from one call to the next, so each stream needs its own decoder, fed in
 * order. A malformed body is an error, while an unknown type is passed over.
 */
#include "CameraCore/Cable/USBMessage.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/WireText.h"
#include "Platform/Json/Json.h"

namespace mirola {

namespace usbwire {

void appendBE(USBBytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value & 0xFF));
}

void appendBE32(USBBytes& out, uint32_t value) {
    appendBE(out, static_cast<uint16_t>(value >> 16));
    appendBE(out, static_cast<uint16_t>(value & 0xFFFF));
}

void appendShort(USBBytes& out, std::string_view text) {
    size_t n = text.size();
    if (n > USBWire::longestShort) {
        // Never end on half a character: the peer would read a replacement
        // mark where the text had a letter.
        n = USBWire::longestShort;
        size_t back = 0;
        // text[n] is the first byte left out. If it is a continuation byte, the cut falls inside a
        // character and moves back to its lead byte. With a two-byte character at offsets 254 and
        // 255, n goes from 255 to 254 and the whole character is dropped.
        while (n > 0 && back < 3 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) {
            --n;
            ++back;
        }
        if ((static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) n = USBWire::longestShort;  // not UTF-8 anyway
    }
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

}  // namespace usbwire

namespace {

void appendRest(USBBytes& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void appendRest(USBBytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// Reads a body from a position; running past the end makes the body malformed.
class Reader {
public:
    explicit Reader(std::span<const uint8_t> body) : body_(body) {}

    std::optional<uint8_t> u8() {
        // pos_ never passes the end of the body, so a failed read leaves it where it was and
        // touches no byte outside.
        if (pos_ + 1 > body_.size()) return std::nullopt;
        return body_[pos_++];
    }
    std::optional<uint16_t> u16() {
        if (pos_ + 2 > body_.size()) return std::nullopt;
        uint16_t v = static_cast<uint16_t>((body_[pos_] << 8) | body_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    std::optional<uint32_t> u32() {
        auto hi = u16();
        if (!hi) return std::nullopt;
        auto lo = u16();
        if (!lo) return std::nullopt;
        return (static_cast<uint32_t>(*hi) << 16) | *lo;
    }
    std::optional<std::string> shortText() {
        auto n = u8();
        // A length of zero is valid and gives an empty text; only a length that reaches past the
        // body fails.
        if (!n || pos_ + *n > body_.size()) return std::nullopt;
        auto bytes = body_.subspan(pos_, *n);
        pos_ += *n;
        return wiretext::sanitizeUtf8(wiretext::textOf(bytes));
    }
    // Gives a view into the body, perhaps an empty one, so whatever is kept from it has to be
    // copied.
    std::span<const uint8_t> rest() {
        auto r = body_.subspan(pos_);
        pos_ = body_.size();
        return r;
    }

private:
    std::span<const uint8_t> body_;
    size_t pos_ = 0;
};

// A message owns its bytes, because the body it is read from is only a view of the decoder's
// buffer or of the caller's chunk.
USBBytes toBytes(std::span<const uint8_t> s) { return USBBytes(s.begin(), s.end()); }

USBBodyResult malformed() { return {std::nullopt, USBWireError::malformed()}; }
// Results have three forms: a message, an error, or neither, which fromBody() returns for an
// unknown type.
USBBodyResult ok(USBMessage::Value value) { return {USBMessage{std::move(value)}, std::nullopt}; }

// Reads only the top-level members of a JSON object, building nothing for
// nested values: a hello may be megabytes of brackets from the far end, and a
// full document tree of it would take hundreds of megabytes.
class HelloMembers {
public:
    // The type `other` marks a member that is present but is null, a boolean, an object or an
    // array, so a lookup by type fails on it.
    struct Member {
        enum class Type { text, integer, unsignedInteger, real, other } type = Type::other;
        std::string text;
        int64_t integer = 0;
        uint64_t unsignedInteger = 0;
        double real = 0;
    };

    bool null() { return value(Member{}); }
    bool boolean(bool) { return value(Member{}); }
    bool number_integer(int64_t v) { return value(Member{Member::Type::integer, {}, v, 0, 0}); }
    bool number_unsigned(uint64_t v) { return value(Member{Member::Type::unsignedInteger, {}, 0, v, 0}); }
    bool number_float(double v, const std::string&) { return value(Member{Member::Type::real, {}, 0, 0, v}); }
    bool string(std::string& v) {
        // Only a string directly inside the top-level value is kept; deeper ones are left with the
        // parser, and value() ignores them.
        if (depth_ != 1) return value(Member{});
        return value(Member{Member::Type::text, std::move(v), 0, 0, 0});
    }
    bool binary(nlohmann::json::binary_t&) { return value(Member{}); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& k) {
        // Nested keys must not replace key_, which names the top-level member being read.
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
        failed_ = true;
        return false;
    }

    // The top type has to be checked because the elements of a top-level array also arrive at
    // depth 1 and are filed under an empty key.
    bool isObject() const { return !failed_ && topIsObject_; }
    const Member* find(const std::string& name) const {
        auto it = members_.find(name);
        return it == members_.end() ? nullptr : &it->second;
    }
    const std::string* text(const std::string& name) const {
        const Member* m = find(name);
        return m && m->type == Member::Type::text ? &m->text : nullptr;
    }

private:
    bool value(Member m) {
        if (depth_ == 1) members_[key_] = std::move(m);  // the last of repeated keys wins
        return true;
    }
    bool open(bool object) {
        if (depth_ == 0) topIsObject_ = object;
        // In {"v":{"v":1}} the outer v is filed here as `other`; the inner one arrives at depth 2
        // and is dropped, so it cannot pass for the version.
        if (depth_ == 1) members_[key_] = Member{};  // a nested value: neither text nor number
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    size_t depth_ = 0;
    bool topIsObject_ = false;
    bool failed_ = false;
    std::string key_;
    std::map<std::string, Member> members_;
};

// The parser reports 1 as unsigned and 1.0 as real, and both pass. The string "1" does not, nor
// does a missing member.
bool isVersionOne(const HelloMembers::Member* v) {
    using Type = HelloMembers::Member::Type;
    if (!v) return false;
    switch (v->type) {
        case Type::integer: return v->integer == USBWire::version;
        case Type::unsignedInteger: return v->unsignedInteger == static_cast<uint64_t>(USBWire::version);
        case Type::real: return v->real == static_cast<double>(USBWire::version);
        default: return false;  // true/false are not numbers here
    }
}

}  // namespace

std::string USBHello::cut(std::string_view input) {
    std::string text = wiretext::sanitizeUtf8(input);
    if (text.empty()) return text;
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    UBreakIterator* it = U_SUCCESS(status) ? ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status) : nullptr;
    if (it && U_SUCCESS(status)) ubrk_setUText(it, ut, &status);
    // The end of the last whole character that fits both limits. It stays 0 when the first
    // character alone is over the byte limit, and the result is then empty.
    size_t keep = 0;
    if (it && U_SUCCESS(status)) {
        size_t characters = 0;
        // Boundaries in a UTF-8 UText are byte offsets, so b is also the length up to that point.
        // For flags of 8 bytes each, the 32nd ends at 256 and is kept; the 33rd ends at 264 and
        // stops the loop, well before 64 characters.
        for (int32_t b = ubrk_next(it); b != UBRK_DONE; b = ubrk_next(it)) {
            if (++characters > longestName || static_cast<size_t>(b) > longestBytes) break;
            keep = static_cast<size_t>(b);
        }
    } else {
        // Without ICU, code points stand in for characters.
        size_t characters = 0;
        size_t i = 0;
        while (i < text.size()) {
            size_t next = i + 1;
            while (next < text.size() && (static_cast<uint8_t>(text[next]) & 0xC0) == 0x80) ++next;
            if (++characters > longestName || next > longestBytes) break;
            keep = i = next;
        }
    }
    // The iterator reads through the UText and the UText reads the string in place, so they are
    // closed in that order before the string is shortened.
    if (it) ubrk_close(it);
    if (ut) utext_close(ut);
    text.resize(keep);
    return text;
}

USBHello USBHello::make(std::string_view name, std::string_view id, std::string key, std::optional<std::string> kind) {
    return USBHello{cut(name), cut(id), std::move(key), std::move(kind)};
}

std::string USBHello::json() const {
    // The "{}" returned here has no magic, so parse() at the other end refuses it.
    if (!wiretext::isValidUtf8(name) || !wiretext::isValidUtf8(id) || !wiretext::isValidUtf8(key) ||
        (kind && !wiretext::isValidUtf8(*kind))) {
        return "{}";
    }
    // Members written in sorted order by hand: the byte form is what the
    // other end has always seen.
    json::ObjectWriter w;
    w.string("id", id);
    // An empty key is left out, and parse() leaves the field empty when the member is missing, so
    // the hello reads back the same.
    if (!key.empty()) w.string("key", key);
    if (kind) w.string("kind", *kind);
    w.string("magic", USBWire::magic);
    w.string("name", name);
    w.integer("v", USBWire::version);
    return w.str();
}

std::optional<USBHello> USBHello::parse(std::span<const uint8_t> bytes) {
    // A cheap test that turns away what cannot be JSON before the parser runs.
    if (json::surelyNotJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
        return std::nullopt;
    HelloMembers members;
    bool parsed = false;
    try {
        // The parser must reach the end of the input: bytes after the closing brace, other than
        // white space, make the hello invalid.
        parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &members);
    } catch (...) {
        // Syntax errors already come back as false through parse_error(); this stops anything else
        // that is thrown, such as a failed allocation.
        return std::nullopt;
    }
    if (!parsed || !members.isObject()) return std::nullopt;
    const std::string* magic = members.text("magic");
    if (!magic || *magic != USBWire::magic) return std::nullopt;
    if (!isVersionOne(members.find("v"))) return std::nullopt;
    const std::string* name = members.text("name");
    const std::string* id = members.text("id");
    // Too many bytes refuse the whole hello, while too many characters are only cut: a name of 257
    // bytes fails here, and one of 100 ASCII letters goes on and is cut to 64. A hello from make()
    // is already within both limits.
    if (!name || !id || name->size() > longestBytes || id->size() > longestBytes) return std::nullopt;
    USBHello hello;
    hello.name = cut(*name);
    hello.id = cut(*id);
    // key and kind are optional, so a missing one or one of the wrong type leaves the default and
    // does not refuse the hello.
    if (const std::string* key = members.text("key")) hello.key = *key;
    if (const std::string* kind = members.text("kind")) hello.kind = *kind;
    return hello;
}

USBBytes USBMessage::body() const {
    USBBytes out;
    appendBody(out);
    return out;
}

void USBMessage::appendBody(USBBytes& out) const {
    // The type byte is the variant index plus one, so a Frame at index 1 is written as 2. The
    // order of Value and the case numbers in fromBody() must change together.
    out.push_back(typeByte());
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, Hello>) {
                appendRest(out, m.hello.json());
            } else if constexpr (std::is_same_v<T, Frame>) {
                // Room for the sequence number, three short texts of at most 1 + 255 bytes each
                // and the picture, so the buffer does not grow again while they are written.
                out.reserve(out.size() + 4 + 3 * 256 + m.frame.jpeg.size());
                usbwire::appendBE32(out, m.frame.seq);
                usbwire::appendShort(out, m.frame.mount);
                usbwire::appendShort(out, m.frame.thermal);
                usbwire::appendShort(out, m.frame.pressure);
                appendRest(out, m.frame.jpeg);
            } else if constexpr (std::is_same_v<T, FrameAck>) {
                usbwire::appendBE32(out, m.seq);
                usbwire::appendBE(out, m.status);
            } else if constexpr (std::is_same_v<T, Mic>) {
                appendRest(out, m.bytes);
            } else if constexpr (std::is_same_v<T, Request>) {
                usbwire::appendBE32(out, m.id);
                usbwire::appendShort(out, m.method);
                appendRest(out, m.path);
            } else if constexpr (std::is_same_v<T, Reply>) {
                usbwire::appendBE32(out, m.id);
                usbwire::appendBE(out, m.status);
                appendRest(out, m.body);
            } else if constexpr (std::is_same_v<T, Challenge>) {
                appendRest(out, m.nonce);
            } else if constexpr (std::is_same_v<T, Proof>) {
                appendRest(out, m.signature);
            }
            // Beat, AskingOwner, Declined: no payload.
        },
        value);
}

USBBytes USBMessage::encoded() const {
    // The body is written after room for its length, which is filled in
    // once known: one buffer, no copy of a frame's picture.
    USBBytes out(USBWire::lengthBytes);
    appendBody(out);
    const auto n = static_cast<uint32_t>(out.size() - USBWire::lengthBytes);
    // The length counts the type byte but not itself: a FrameAck has a body of 1 + 4 + 2 = 7 bytes
    // and starts with 0, 0, 0, 7.
    out[0] = static_cast<uint8_t>(n >> 24);
    out[1] = static_cast<uint8_t>(n >> 16);
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    return out;
}

USBBodyResult USBMessage::fromBody(std::span<const uint8_t> body) {
    if (body.empty()) return malformed();
    Reader r(body.subspan(1));
    switch (body[0]) {
        case 1: {
            // A hello that does not parse is malformed, which makes the decoder report an error;
            // it is not skipped like an unknown type.
            auto hello = USBHello::parse(r.rest());
            if (!hello) return malformed();
            return ok(USBMessage::Hello{std::move(*hello)});
        }
        case 2: {
            USBFrame f;
            auto seq = r.u32();
            if (!seq) return malformed();
            auto mount = r.shortText();
            if (!mount) return malformed();
            auto thermal = r.shortText();
            if (!thermal) return malformed();
            auto pressure = r.shortText();
            if (!pressure) return malformed();
            f.seq = *seq;
            f.mount = std::move(*mount);
            f.thermal = std::move(*thermal);
            f.pressure = std::move(*pressure);
            f.jpeg = toBytes(r.rest());
            return ok(USBMessage::Frame{std::move(f)});
        }
        case 3: {
            auto seq = r.u32();
            if (!seq) return malformed();
            auto status = r.u16();
            if (!status) return malformed();
            return ok(USBMessage::FrameAck{*seq, *status});
        }
        // Takes whatever is left, even nothing; the length of a raw payload is not checked here or
        // for types 8 and 9.
        case 4: return ok(USBMessage::Mic{toBytes(r.rest())});
        case 5: {
            auto id = r.u32();
            if (!id) return malformed();
            auto method = r.shortText();
            if (!method) return malformed();
            std::string path = wiretext::sanitizeUtf8(wiretext::textOf(r.rest()));
            return ok(USBMessage::Request{*id, std::move(*method), std::move(path)});
        }
        case 6: {
            auto id = r.u32();
            if (!id) return malformed();
            auto status = r.u16();
            if (!status) return malformed();
            return ok(USBMessage::Reply{*id, *status, toBytes(r.rest())});
        }
        // Bytes behind a beat are ignored, as they are for types 10 and 11.
        case 7: return ok(USBMessage::Beat{});
        case 8: return ok(USBMessage::Challenge{toBytes(r.rest())});
        case 9: return ok(USBMessage::Proof{toBytes(r.rest())});
        case 10: return ok(USBMessage::AskingOwner{});
        case 11: return ok(USBMessage::Declined{});
        default: return {};  // a type from a newer peer: skipped
    }
}

namespace {

// `more` means the bytes end before the message does, and `failed` that it cannot be read; `used`
// is set only with `read`.
enum class Step { more, read, failed };

// Reads the message at the front of `from` into `result`; `used` is its size.
Step readFront(std::span<const uint8_t> from, size_t& used, USBDecoder::Result& result) {
    if (from.size() < USBWire::lengthBytes) return Step::more;
    const uint32_t n = (static_cast<uint32_t>(from[0]) << 24) | (static_cast<uint32_t>(from[1]) << 16) |
                       (static_cast<uint32_t>(from[2]) << 8) | static_cast<uint32_t>(from[3]);
    // Checked before waiting for the body, so a bad length fails as soon as its four bytes are in
    // and is never buffered for.
    if (n == 0 || n > USBWire::maxBodyBytes) {
        // Messages read earlier in the same call are dropped too, which keeps the rule that an
        // error comes with no messages.
        result.messages.clear();
        result.error = USBWireError::badLength(n);
        return Step::failed;
    }
    // The length bytes are known to be there, so this subtraction cannot wrap.
    if (from.size() - USBWire::lengthBytes < n) return Step::more;
    auto decoded = USBMessage::fromBody(from.subspan(USBWire::lengthBytes, n));
    if (decoded.error) {
        result.messages.clear();
        result.error = decoded.error;
        return Step::failed;
    }
    // An unknown type adds no message, but its bytes still count as used, so reading goes on
    // behind it.
    if (decoded.message) result.messages.push_back(std::move(*decoded.message));
    used = USBWire::lengthBytes + n;
    return Step::read;
}

}  // namespace

USBDecoder::Result USBDecoder::append(std::span<const uint8_t> bytes) {
    Result result;
    size_t used = 0;
    // Whole messages are read where they arrive; only a message cut by the
    // end of a chunk is held, and it is finished with just the bytes it lacks.
    // After a failure the failing message stays at the front, so every later
    // call fails the same way.
    if (!buffer_.empty()) {
        // Moves bytes from the chunk until the buffer holds `want` of them or the chunk runs out.
        // With 2 bytes held, 4 wanted and a chunk of 10, it takes 2 and leaves 8.
        auto top = [&](size_t want) {
            const size_t take = std::min(want - std::min(want, buffer_.size()), bytes.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(take));
            bytes = bytes.subspan(take);
        };
        // Two steps, because the size of the message is known only once its length bytes are
        // complete.
        top(USBWire::lengthBytes);
        if (buffer_.size() >= USBWire::lengthBytes) {
            const uint8_t* p = buffer_.data();
            const uint32_t n = (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                               (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
            // A bad length is not filled up; readFront() below reports it.
            if (n != 0 && n <= USBWire::maxBodyBytes) top(USBWire::lengthBytes + n);
        }
        switch (readFront(buffer_, used, result)) {
            // Still short means top() has used up the chunk, so nothing is lost by returning here.
            case Step::more: return result;
            case Step::failed: buffer_.insert(buffer_.end(), bytes.begin(), bytes.end()); return result;
            case Step::read: buffer_.clear(); break;
        }
    }
    size_t at = 0;
    while (true) {
        // Take a chunk of 20 bytes holding acks of 11 bytes each: the first is read, `at` becomes
        // 11 and the other 9 bytes are kept below. The next call then needs just 2 more to finish
        // the second.
        if (readFront(bytes.subspan(at), used, result) != Step::read) break;
        at += used;
    }
    // On a failure `at` still points to the front of the failing message, so it is kept whole
    // along with all that follows it.
    buffer_.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return result;
}

}  // namespace mirola
