#pragma once
// The head of the frame port's answer to one posted picture, read the way a
// phone reads it: status, body length and whether the connection stays open.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirola {

struct HTTPReply {
    static constexpr size_t maxHeadBytes = 16384;

    enum class Kind { reply, needMore, malformed, tooLarge };
    Kind kind = Kind::needMore;
    int status = 0;
    std::optional<int64_t> contentLength;
    bool keepAlive = false;  // "Connection: keep-alive" (HTTP/1.1 without it closes: the receiver always says)
    size_t bodyStart = 0;
    std::optional<int64_t> maxEdge;  // "X-Mirola-Max-Edge": the largest edge the receiver wants

    // data is everything received so far on the connection.
    static HTTPReply parse(std::string_view data);
};

}  // namespace mirola
