/*
 * Turns the bytes received so far on a connection into the head of an HTTP response, or says that
 * it is incomplete, broken or too long. parse keeps nothing between calls: after needMore the
 * caller passes the whole buffer again, now longer, and the reading restarts at its first byte. On
 * success bodyStart is an offset into that same buffer.
 */
#include "tools/CameraTest/HTTPReply.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace mirola {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which a plain char above 127 may become.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Digits only, at most 18 of them: no sign, no overflow.
std::optional<int64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 18) return std::nullopt;
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

HTTPReply failed(HTTPReply::Kind kind) {
    HTTPReply r;
    r.kind = kind;
    return r;
}

}  // namespace

HTTPReply HTTPReply::parse(std::string_view data) {
    // The blank line must lie wholly within the first 16384 bytes; one found later still gives
    // tooLarge, however much data has come.
    const size_t end = data.substr(0, maxHeadBytes).find("\r\n\r\n");
    if (end == std::string_view::npos)
        return failed(data.size() >= maxHeadBytes ? Kind::tooLarge : Kind::needMore);
    // Keeps the line break of the last header line, so each line left in head ends in one and the
    // searches below cannot miss.
    std::string_view head = data.substr(0, end + 2);

    HTTPReply r;
    r.bodyStart = end + 4;
    size_t lineEnd = head.find("\r\n");
    const std::string_view statusLine = head.substr(0, lineEnd);
    // "HTTP/1.x NNN reason"
    if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1." || statusLine[8] != ' ' ||
        (statusLine.size() > 12 && statusLine[12] != ' '))
        return failed(Kind::malformed);
    // decimal lets only digits through, so "2x0" is malformed, and so is "099", being below 100.
    const auto status = decimal(statusLine.substr(9, 3));
    if (!status || *status < 100) return failed(Kind::malformed);
    r.status = static_cast<int>(*status);

    head.remove_prefix(lineEnd + 2);
    while (!head.empty()) {
        lineEnd = head.find("\r\n");
        const std::string_view line = head.substr(0, lineEnd);
        head.remove_prefix(lineEnd + 2);
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return failed(Kind::malformed);
        const std::string name = lower(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (name == "content-length") {
            const auto length = decimal(value);
            // Two different lengths leave the body's end in doubt.
            if (!length || (r.contentLength && *r.contentLength != *length)) return failed(Kind::malformed);
            r.contentLength = length;
        } else if (name == "connection") {
            // The whole value must match, in any case of letters; when the header is repeated, the
            // last one counts.
            r.keepAlive = lower(value) == "keep-alive";
        } else if (name == "x-mirola-max-edge") {
            // An unreadable number leaves maxEdge empty and the reply valid, unlike a bad content
            // length.
            r.maxEdge = decimal(value);
        }
    }
    r.kind = Kind::reply;
    return r;
}

}  // namespace mirola
