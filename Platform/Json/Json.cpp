#include "Platform/Json/Json.h"

#include <charconv>
#include <cmath>

#include "Platform/Text/Text.h"

namespace mirola::json {
namespace {

void appendNumber(std::string& out, double v) {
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
        case T::number_unsigned: out += std::to_string(v.get<uint64_t>()); return;
        case T::number_float: appendNumber(out, v.get<double>()); return;
        case T::string:
            out += '"';
            appendEscaped(out, v.get_ref<const std::string&>());
            out += '"';
            return;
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

bool needsEscapeOrCheck(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c >= 0x80; }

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

void appendEscaped(std::string& out, std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        size_t run = i;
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

ObjectWriter& ObjectWriter::raw(std::string_view k, std::string_view json) {
    key(k);
    body_ += json;
    return *this;
}

}  // namespace mirola::json
