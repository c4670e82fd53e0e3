#pragma once
// The two ways the system writes JSON: compact with sorted keys (records),
// and hand-ordered members (answers whose member order is part of the wire).
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace mirola::json {

// Compact, keys sorted; doubles in shortest round-trip form, whole doubles
// without ".0"; NaN and infinities as null.
std::string compact(const nlohmann::json& value);

// The inside of a JSON string literal: escapes '"', '\\' and control
// characters (as \n, \r, \t, \b, \f or \u00XX); other UTF-8 passes through.
std::string escape(std::string_view text);
// escape(text) added to the end of `out`.
void appendEscaped(std::string& out, std::string_view text);
inline std::string quote(std::string_view text) { return "\"" + escape(text) + "\""; }

// True when nlohmann's parser (strict, without comments) is sure to refuse
// `text`. It builds nothing and allocates nothing: refusing garbage in
// nlohmann costs an error message with its position and the partial tree, most
// of what reading it costs. False means the text may be JSON (rare corners,
// such as nesting past 256 levels or a number past a double's range, are left
// to nlohmann to judge).
bool surelyNotJson(std::string_view text);
// nlohmann::json::parse(text, nullptr, false): the discarded value when the
// text is not JSON, after the cheap check above.
nlohmann::json parseOrDiscarded(std::string_view text);
// parseOrDiscarded(text) for readers that look up a few members of an object:
// of the object at the top only the members named in `keep` are built; the
// others are checked as strictly, then dropped without building their values
// (allocations the reader would never look at). A top level that is not an
// object reads as null. Members read from it are those parseOrDiscarded gives,
// a repeated name included (the last one counts).
nlohmann::json parseMembers(std::string_view text, std::initializer_list<std::string_view> keep);

// Builds {"a":...,"b":...} in the order members are added.
class ObjectWriter {
public:
    ObjectWriter() = default;
    // Room for an object of about this many bytes, so a long one is not
    // copied again each time its text outgrows the buffer.
    explicit ObjectWriter(size_t expectedBytes) { body_.reserve(expectedBytes); }

    ObjectWriter& string(std::string_view key, std::string_view value);
    ObjectWriter& integer(std::string_view key, int64_t value);
    ObjectWriter& number(std::string_view key, double value);  // text::formatNumber; NaN/inf -> null
    ObjectWriter& boolean(std::string_view key, bool value);
    ObjectWriter& null(std::string_view key);
    ObjectWriter& raw(std::string_view key, std::string_view json);  // already-encoded value
    std::string str() const { return body_ + "}"; }
    // The finished object written onto the end of `out`, without a copy of
    // its own: for objects inside arrays.
    void appendTo(std::string& out) const {
        out += body_;
        out += '}';
    }

private:
    void key(std::string_view k);
    std::string body_ = "{";
};

}  // namespace mirola::json
