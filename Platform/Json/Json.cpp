/*
 * Writes JSON text, and reads it through a cheap syntax scan placed in front of nlohmann's parser.
 * The recursive writer over a finished value and the writer that adds members by hand share one
 * number format and one string escaper. Both readers first ask the scan whether the text is surely
 * broken and leave the rest to nlohmann, which has the last word. One reader builds the whole
 * tree; the other turns nlohmann's parse events into a tree of the wanted top members. Scan and
 * escaper skip plain text with the same eight-byte test, so changing it affects reading and
 * writing alike.
 */
#include "Platform/Json/Json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "Platform/Text/Text.h"

namespace mirola::json {
namespace {

void appendNumber(std::string& out, double v) {
    // JSON has no spelling for NaN or infinity, so the test must come before the formatter to keep
    // the document readable.
    if (!std::isfinite(v)) {
        out += "null";
        return;
    }
    out += text::formatNumber(v);
}

void appendCompact(std::string& out, const nlohmann::json& v) {
    using T = nlohmann::json::value_t;
    switch (v.type()) {
        case T::null:
        case T::discarded: out += "null"; return;
        case T::boolean: out += v.get<bool>() ? "true" : "false"; return;
        case T::number_integer: out += std::to_string(v.get<int64_t>()); return;
        // Kept apart from the signed case: a value above INT64_MAX would not survive a trip
        // through int64_t.
        case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case T::number_float: appendNumber(out, v.get<double>()); return;
        case T::string:
            out += '"';
            appendEscaped(out, v.get_ref<const std::string&>());
            out += '"';
            return;
        // JSON has no binary type: the bytes become an array of numbers, so {0x01, 0xFF} is
        // written [1,255] and reads back as an array.
        case T::binary: {
            out += '[';
            bool first = true;
            for (uint8_t b : v.get_binary()) {
                if (!first) out += ',';
                first = false;
                out += std::to_string(b);
            }
            out += ']';
            return;
        }
        case T::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                appendCompact(out, e);
            }
            out += ']';
            return;
        }
        case T::object: {
            // The default object type is an ordered map: keys come sorted.
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                out += '"';
                appendEscaped(out, it.key());
                out += "\":";
                appendCompact(out, it.value());
            }
            out += '}';
            return;
        }
    }
}

// The bytes that cannot be copied unseen. Callers cast to unsigned char first; with a signed char,
// bytes from 0x80 up would be negative and count as control characters.
bool needsEscapeOrCheck(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

// Whether none of 8 bytes is one needsEscapeOrCheck stops at: a quote, a
// backslash, a control character or a byte of a longer UTF-8 sequence.
bool plainWord(uint64_t w) {
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    const auto anyZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
    // Subtracting 0x20 sets the high bit of a byte below 0x20 (0x1F becomes 0xFF) but not of plain
    // ASCII (0x41 becomes 0x21). A borrow can wrongly mark the byte above a real hit, but never a
    // word without one, so the result answers for the whole word and must not be used to locate
    // the byte.
    const uint64_t controls = (w - ones * 0x20) & ~w & highs;
    // XOR with a repeated quote or backslash turns a matching byte into zero, which anyZero then
    // finds.
    return ((w & highs) | controls | anyZero(w ^ (ones * '"')) | anyZero(w ^ (ones * '\\'))) == 0;
}

}  // namespace

std::string compact(const nlohmann::json& value) {
    std::string out;
    appendCompact(out, value);
    return out;
}

std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    appendEscaped(out, text);
    return out;
}

// Each round copies the longest plain run in one append, then handles the one byte or UTF-8 piece
// that stopped it. `text` must not point into `out`, whose buffer may move as it grows.
void appendEscaped(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t run = i;
        // Plain text eight bytes at a time: keys and most values are plain.
        while (text.size() - run >= 8) {
            // memcpy reads the word at any alignment. Byte order does not matter, as only the yes
            // or no for all eight bytes is used.
            uint64_t w;
            std::memcpy(&w, text.data() + run, 8);
            if (!plainWord(w)) break;
            run += 8;
        }
        while (run < text.size() && !needsEscapeOrCheck(static_cast<unsigned char>(text[run]))) ++run;
        out.append(text.substr(i, run - i));
        i = run;
        if (i >= text.size()) break;
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Pass valid UTF-8 through; a broken sequence would make the whole
            // document unreadable, so it becomes U+FFFD.
            size_t end = i + 1;
            while (end < text.size() && end - i < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
            // The piece is the first byte and up to three continuation bytes (10xxxxxx) after it:
            // C3 A9 followed by a letter gives two bytes. Taking at least one byte keeps the loop
            // moving even on a stray one.
            const std::string_view piece = text.substr(i, end - i);
            if (text::isValidUtf8(piece)) out.append(piece);
            else out += text::encodeUtf8(text::decodeUtf8(piece));
            i = end;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            }
        }
        ++i;
    }
}

// body_ starts as "{", so a length above 1 means a member is already there and a comma is due.
// Each adder calls this once and then appends exactly one value. Names are not compared: adding
// one twice writes it twice.
void ObjectWriter::key(std::string_view k) {
    if (body_.size() > 1) body_ += ',';
    body_ += '"';
    appendEscaped(body_, k);
    body_ += "\":";
}

ObjectWriter& ObjectWriter::string(std::string_view k, std::string_view value) {
    key(k);
    body_ += '"';
    appendEscaped(body_, value);
    body_ += '"';
    return *this;
}

ObjectWriter& ObjectWriter::integer(std::string_view k, int64_t value) {
    key(k);
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room and its error code needs no look. It writes no terminating NUL, hence the append by
    // range.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    body_.append(digits, end);
    return *this;
}

ObjectWriter& ObjectWriter::number(std::string_view k, double value) {
    key(k);
    appendNumber(body_, value);
    return *this;
}

ObjectWriter& ObjectWriter::boolean(std::string_view k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

ObjectWriter& ObjectWriter::null(std::string_view k) {
    key(k);
    body_ += "null";
    return *this;
}

// The value goes in unescaped and unchecked: it must be one complete JSON value, or the whole
// object becomes unreadable.
ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
    key(k);
    body_ += json;
    return *this;
}

namespace {

// A recursive descent over RFC 8259 with nlohmann's own rules: a NUL byte
// ends the input where a token would start (so the text reads as if cut at
// its first NUL: a NUL inside a string or a word is an error either way), and
// a leading byte order mark is skipped.
class SyntaxScan {
public:
    // `bad` is a promise that nlohmann refuses the text too, so a rule here may be laxer than
    // nlohmann's but not stricter. `unsure` means the scan gave up, not that it found an error.
    enum class Verdict { bad, good, unsure };

    static Verdict of(std::string_view text) {
        if (text.empty()) return Verdict::bad;  // data() may be null: no memchr
        if (const void* nul = std::memchr(text.data(), '\0', text.size()))
            text = text.substr(0, static_cast<size_t>(static_cast<const char*>(nul) - text.data()));
        if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
        SyntaxScan s(text);
        s.space();
        Verdict v = s.value(0);
        // An unsure scan stopped in the middle of the text; the end-of-text test below would turn
        // it into a false `bad`.
        if (v != Verdict::good) return v;
        s.space();
        return s.at_ == text.size() ? Verdict::good : Verdict::bad;
    }

private:
    // Bounds the recursion, and so the stack, whatever the input: 256 nested brackets are scanned,
    // the 257th gives `unsure`.
    static constexpr int deepest = 256;

    explicit SyntaxScan(std::string_view t) : t_(t) {}

    bool more() const { return at_ < t_.size(); }
    // Needs more() to be true. The unsigned type lets bytes from 0x80 up compare as large values.
    uint8_t peek() const { return static_cast<uint8_t>(t_[at_]); }
    bool take(char c) {
        if (!more() || t_[at_] != c) return false;
        ++at_;
        return true;
    }
    void space() {
        while (more() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
    }
    // substr stops at the end of the text, so a cut word such as "tru" simply compares unequal.
    // Letters after a full word are left for the caller, which finds no comma, bracket or end
    // there.
    Verdict word(std::string_view w) {
        if (t_.substr(at_, w.size()) != w) return Verdict::bad;
        at_ += w.size();
        return Verdict::good;
    }
    bool digits() {
        const size_t from = at_;
        while (more() && peek() >= '0' && peek() <= '9') ++at_;
        return at_ > from;
    }

    // Expects leading white space to be skipped already. `depth` counts the containers open around
    // this value, and a verdict other than `good` passes unchanged up through all of them.
    Verdict value(int depth) {
        if (!more()) return Verdict::bad;
        switch (peek()) {
            case '{': return depth == deepest ? Verdict::unsure : members(depth + 1);
            case '[': return depth == deepest ? Verdict::unsure : elements(depth + 1);
            case '"': return string() ? Verdict::good : Verdict::bad;
            case 't': return word("true");
            case 'f': return word("false");
            case 'n': return word("null");
            default: return number() ? Verdict::good : Verdict::bad;
        }
    }

    Verdict members(int depth) {
        ++at_;
        space();
        if (take('}')) return Verdict::good;
        while (true) {
            // After a comma the loop comes back here and needs a quote, so the trailing comma in
            // {"a":1,} is refused.
            if (!more() || peek() != '"' || !string()) return Verdict::bad;
            space();
            if (!take(':')) return Verdict::bad;
            space();
            if (Verdict v = value(depth); v != Verdict::good) return v;
            space();
            if (take('}')) return Verdict::good;
            if (!take(',')) return Verdict::bad;
            space();
        }
    }

    Verdict elements(int depth) {
        ++at_;
        space();
        if (take(']')) return Verdict::good;
        while (true) {
            if (Verdict v = value(depth); v != Verdict::good) return v;
            space();
            if (take(']')) return Verdict::good;
            if (!take(',')) return Verdict::bad;
            space();
        }
    }

    // The form only: a number too large for a double passes here and is
    // refused by nlohmann.
    bool number() {
        take('-');
        // A leading 0 stands alone: of "01" only the 0 is taken, and the caller then refuses the 1
        // left over.
        if (!take('0') && !digits()) return false;
        if (take('.') && !digits()) return false;
        if (more() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!take('+')) take('-');
            if (!digits()) return false;
        }
        return true;
    }

    int hex4() {
        if (t_.size() - at_ < 4) return -1;
        int v = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t_[at_++];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= c - '0';
            else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
            else return -1;
        }
        return v;
    }

    // Starts on the opening quote and on success ends just past the closing one. Running out of
    // text first is an error.
    bool string() {
        ++at_;
        while (more()) {
            // Plain text eight bytes at a time: most of a string is plain.
            while (t_.size() - at_ >= 8) {
                uint64_t w;
                std::memcpy(&w, t_.data() + at_, 8);
                // plainWord also stops at a quote, so a stride of eight cannot jump over the end
                // of the string.
                if (!plainWord(w)) break;
                at_ += 8;
            }
            if (!more()) break;
            const uint8_t c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c < 0x20) return false;
            if (c == '\\') {
                ++at_;
                if (!more()) return false;
                const char e = t_[at_++];
                if (e == 'u') {
                    const int u = hex4();
                    if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
                    if (u >= 0xD800 && u <= 0xDBFF) {
                        // A high surrogate only with its low half.
                        if (!take('\\') || !take('u')) return false;
                        const int low = hex4();
                        // The lower bound also catches the -1 of a failed hex4.
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                    }
                } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
                    return false;
                }
                continue;
            }
            if (c < 0x80) {
                ++at_;
                continue;
            }
            if (!utf8Sequence()) return false;
        }
        return false;
    }

    // One well-formed UTF-8 sequence of two to four bytes.
    bool utf8Sequence() {
        const uint8_t lead = peek();
        size_t need = 0;
        // Bounds of the second byte, narrowed for four leads: E0 and F0 raise the low one against
        // overlong forms, ED lowers the high one against surrogates (ED A0 80 would be U+D800), F4
        // against code points past U+10FFFF.
        uint8_t lo = 0x80, hi = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) need = 1;
        else if (lead == 0xE0) need = 2, lo = 0xA0;
        else if (lead == 0xED) need = 2, hi = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) need = 2;
        else if (lead == 0xF0) need = 3, lo = 0x90;
        else if (lead == 0xF4) need = 3, hi = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3) need = 3;
        else return false;
        // The lead and `need` more bytes must be left: with need 2 and two bytes remaining, the
        // sequence is cut short.
        if (t_.size() - at_ <= need) return false;
        for (size_t k = 1; k <= need; ++k) {
            const uint8_t b = static_cast<uint8_t>(t_[at_ + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        at_ += need + 1;
        return true;
    }

    std::string_view t_;
    size_t at_ = 0;
};

}  // namespace

bool surelyNotJson(std::string_view text) { return SyntaxScan::of(text) == SyntaxScan::Verdict::bad; }

nlohmann::json parseOrDiscarded(std::string_view text) {
    if (surelyNotJson(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    return nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
}

namespace {

// What nlohmann's DOM builder builds, except that members of the top object
// whose names are not kept, and everything inside them, are dropped as they come.
class MemberPicker {
public:
    explicit MemberPicker(std::initializer_list<std::string_view> keep) : keep_(keep) {}

    nlohmann::json result;

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(nlohmann::json::number_integer_t v) { return put(v); }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) { return put(v); }
    bool number_float(nlohmann::json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(v); }
    bool binary(nlohmann::json::binary_t& v) { return put(std::move(v)); }
    bool start_object(std::size_t) { return open(nlohmann::json::value_t::object); }
    bool start_array(std::size_t) { return open(nlohmann::json::value_t::array); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(std::string& name) {
        if (dropping_ > 0) return true;
        nlohmann::json& object = *open_.back();
        // Only names of the top object are filtered; inside a kept member everything is kept.
        const bool kept = open_.size() > 1 || wanted(name);
        // operator[] finds the same slot for a repeated name, so the later value overwrites the
        // earlier one.
        member_ = kept ? &object[name] : nullptr;
        return true;
    }
    // Returning false makes sax_parse report failure instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) { return false; }

private:
    bool wanted(std::string_view name) const {
        for (std::string_view k : keep_) {
            if (k == name) return true;
        }
        return false;
    }

    // Where the next value goes: nowhere while dropping or for a dropped member.
    template <class V>
    nlohmann::json* place(V&& v) {
        if (dropping_ > 0) return nullptr;
        if (open_.empty()) {
            result = std::forward<V>(v);
            return &result;
        }
        nlohmann::json& into = *open_.back();
        if (into.is_array()) {
            into.emplace_back(std::forward<V>(v));
            return &into.back();
        }
        // Cleared as it is used: a slot serves one value, and the next key sets it anew.
        nlohmann::json* at = std::exchange(member_, nullptr);
        if (at) *at = std::forward<V>(v);
        return at;
    }

    template <class V>
    bool put(V&& v) {
        if (depth_ == 0) result = nullptr;  // a lone value: not an object
        else place(std::forward<V>(v));
        return true;
    }

    bool open(nlohmann::json::value_t type) {
        const bool top = depth_++ == 0;
        // A top level that is no object is dropped whole but still parsed to its end, so [1] gives
        // null while a broken array gives the discarded value.
        if (top && type != nlohmann::json::value_t::object) {
            result = nullptr;
            ++dropping_;
            return true;
        }
        nlohmann::json* at = place(type);
        // The pointer stays valid while it is stacked: its parent gets no new element until this
        // container closes.
        if (at) open_.push_back(at);
        else ++dropping_;
        return true;
    }

    bool close() {
        --depth_;
        // Everything inside a dropped container is dropped too, so while the count is above zero
        // the one closing is a dropped one.
        if (dropping_ > 0) --dropping_;
        else open_.pop_back();
        return true;
    }

    // Does not own the names: the caller's list must outlive the picker, as it does in
    // parseMembers.
    std::initializer_list<std::string_view> keep_;
    std::vector<nlohmann::json*> open_;
    nlohmann::json* member_ = nullptr;
    int depth_ = 0;
    int dropping_ = 0;
};

}  // namespace

nlohmann::json parseMembers(std::string_view text, std::initializer_list<std::string_view> keep) {
    if (surelyNotJson(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
    MemberPicker picker(keep);
    const bool read = nlohmann::json::sax_parse(text.begin(), text.end(), &picker);
    // On failure the half-built result is left behind, so a caller cannot take part of a broken
    // document for the whole.
    return read ? std::move(picker.result) : nlohmann::json(nlohmann::json::value_t::discarded);
}

}  // namespace mirola::json
