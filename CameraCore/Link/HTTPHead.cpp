#include "CameraCore/Link/HTTPHead.h"

#include <algorithm>
#include <cstring>

#include "CameraCore/Link/WireText.h"

namespace mirola {

namespace {

std::string_view trimSpaceTab(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only, as a signed 64-bit number; none when empty, not all digits or
// too large.
std::optional<int64_t> readLength(std::string_view value) {
    if (value.empty()) return std::nullopt;
    int64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        if (n > (INT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

bool isMount(std::string_view value) {
    return std::find(std::begin(HTTPHeadParser::mounts), std::end(HTTPHeadParser::mounts), value) !=
           std::end(HTTPHeadParser::mounts);
}

}  // namespace

HTTPHead::HTTPHead(std::string method, std::string path, std::optional<int64_t> contentLength,
                   std::optional<std::string> mount, std::optional<std::string> thermal,
                   std::optional<std::string> pressure, std::map<std::string, std::string> pairing,
                   std::optional<std::string> contentType)
    : method(std::move(method)),
      path(std::move(path)),
      contentLength(contentLength),
      mount(std::move(mount)),
      thermal(std::move(thermal)),
      pressure(std::move(pressure)),
      contentType(std::move(contentType)),
      pairing(std::move(pairing)) {}

std::optional<std::string> HTTPHead::pairingField(std::string_view name) const {
    auto it = pairing.find(wiretext::lowerAscii(name));
    if (it == pairing.end()) return std::nullopt;
    return it->second;
}

bool HTTPHead::isCable(const SenderAddress& from, const BridgePorts& bridge) const {
    return pairing.count("x-mirola-cable") != 0 && bridge.isBridge(from);
}

std::optional<HTTPHead> HTTPHeadParser::parseHeadText(std::string_view text) {
    // Lines, the request line's pieces and header names end at ASCII bytes
    // (CR LF, space, colon, tab), and an ASCII byte ends any ill-formed UTF-8
    // before it. So the raw bytes are split and matched as they are, and only
    // the text kept is decoded, piece by piece: the same text as decoding the
    // whole head first, without decoding the headers nobody reads.
    std::string_view rest = text;
    bool more = true;  // whether a line follows the one taken
    auto nextLine = [&rest, &more]() {
        size_t end = wiretext::findCRLF(rest);
        std::string_view line = rest.substr(0, end);
        more = end != std::string_view::npos;
        rest = more ? rest.substr(end + 2) : std::string_view();
        return line;
    };

    HTTPHead head;
    {
        std::string_view line = nextLine();
        std::string_view pieces[3];
        size_t count = 0;
        size_t start = 0;
        while (true) {
            size_t space = line.find(' ', start);
            if (count == 3) return std::nullopt;
            pieces[count++] = line.substr(start, space == std::string_view::npos ? space : space - start);
            if (space == std::string_view::npos) break;
            start = space + 1;
        }
        if (count != 3 || pieces[0].empty() || pieces[1].empty() || !wiretext::startsWith(pieces[2], "HTTP/"))
            return std::nullopt;
        head.method = wiretext::sanitizeUtf8(pieces[0]);
        head.path = wiretext::sanitizeUtf8(pieces[1]);
    }

    std::optional<int64_t> length;
    bool chunked = false;
    std::string decoded;  // a kept name that is not well-formed, decoded
    std::string name;     // one buffer for the lower-cased names kept
    while (more) {
        std::string_view line = nextLine();
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // Names are matched without case and without a copy; only the
        // "x-mirola-*" ones are kept, lower-cased.
        const std::string_view key = line.substr(0, colon);
        std::string_view value = trimSpaceTab(line.substr(colon + 1));
        if (wiretext::equalsLowerAscii(key.substr(0, 9), "x-mirola-")) {
            wiretext::assignLowerAscii(name, wiretext::sanitizedUtf8(key, decoded));
            head.pairing[name] = wiretext::sanitizeUtf8(value);
        }
        auto is = [key](std::string_view lower) { return wiretext::equalsLowerAscii(key, lower); };
        switch (key.size()) {
            case 14:
                if (is("content-length")) {
                    auto n = readLength(value);
                    if (!n || (length && *length != *n)) return std::nullopt;
                    length = n;
                }
                break;
            case 17:
                if (is("transfer-encoding")) chunked = true;
                break;
            case 7:
                // Only known mounts are kept, and they are ASCII.
                if (is("x-mount")) head.mount = isMount(value) ? std::optional<std::string>(value) : std::nullopt;
                break;
            case 9:
                if (is("x-thermal")) head.thermal = wiretext::sanitizeUtf8(value);
                break;
            case 10:
                if (is("x-pressure")) head.pressure = wiretext::sanitizeUtf8(value);
                break;
            case 12:
                if (is("content-type")) head.contentType = wiretext::sanitizeUtf8(value);
                break;
            default:
                break;
        }
    }
    head.contentLength = chunked ? std::nullopt : length;
    return head;
}

HTTPHeadResult HTTPHeadParser::parse(std::span<const uint8_t> data, size_t maxHeadBytes) {
    const HTTPHeadResult::Kind open = search(data, maxHeadBytes);
    if (done_) return *done_;
    return {open, {}, 0};
}

HTTPHeadResult HTTPHeadParser::take(std::span<const uint8_t> data, size_t maxHeadBytes) {
    const HTTPHeadResult::Kind open = search(data, maxHeadBytes);
    if (!done_) return {open, {}, 0};
    HTTPHeadResult result = std::move(*done_);
    reset();
    return result;
}

HTTPHeadResult HTTPHeadParser::parseAll(std::span<const uint8_t> data, size_t maxHeadBytes) {
    return HTTPHeadParser().take(data, maxHeadBytes);
}

HTTPHeadResult::Kind HTTPHeadParser::search(std::span<const uint8_t> data, size_t maxHeadBytes) {
    if (maxHeadBytes != limit_ || data.size() < searched_) {
        // Another limit or a different buffer: start over.
        size_t examined = examined_;
        reset();
        examined_ = examined;
        limit_ = maxHeadBytes;
    }
    if (done_) return done_->kind;

    const size_t window = std::min(data.size(), maxHeadBytes);
    // A blank line may straddle the previous end, so step back three bytes.
    size_t i = searched_ >= 3 ? searched_ - 3 : 0;
    if (window > i) examined_ += window - i;
    // Only a LF can end the blank line: jump from one to the next (a line at
    // a time) and look at the three bytes before it.
    const uint8_t* const bytes = data.data();
    for (size_t lf = i + 3; lf < window; ++lf) {
        const void* next = std::memchr(bytes + lf, '\n', window - lf);
        if (!next) break;
        lf = static_cast<size_t>(static_cast<const uint8_t*>(next) - bytes);
        if (bytes[lf - 3] == '\r' && bytes[lf - 2] == '\n' && bytes[lf - 1] == '\r') {
            auto head = parseHeadText(wiretext::textOf(data.first(lf - 3)));
            done_ = head ? HTTPHeadResult::makeHead(std::move(*head), lf + 1) : HTTPHeadResult::malformed();
            searched_ = lf + 1;
            return done_->kind;
        }
    }
    searched_ = window;
    return data.size() < maxHeadBytes ? HTTPHeadResult::Kind::needMore : HTTPHeadResult::Kind::tooLarge;
}

namespace RequestGate {

std::optional<int> frameRejection(const HTTPHead& head, const ReceiverLimits& limits) {
    if (!head.contentLength) return 411;
    if (*head.contentLength > limits.maxBodyBytes) return 413;
    return std::nullopt;
}

}  // namespace RequestGate

namespace HeartbeatReply {

std::string head(int status, std::string_view reason, size_t length,
                 const std::vector<std::pair<std::string, std::string>>& extraHeaders) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " ";
    out += reason;
    out += "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [name, value] : extraHeaders) out += name + ": " + value + "\r\n";
    out += "Connection: close\r\n\r\n";
    return out;
}

}  // namespace HeartbeatReply

}  // namespace mirola
