#pragma once
// The request-head codec both TCP servers share (frame port and command
// port), the receiver's limits, the head-only refusal of a picture upload and
// the command server's reply head. Pure: no clock, no lock, no logging.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CameraCore/Link/BridgePorts.h"

namespace mirola {

struct HTTPHead {
    std::string method;
    std::string path;
    std::optional<int64_t> contentLength;
    std::optional<std::string> mount;
    std::optional<std::string> thermal;
    std::optional<std::string> pressure;
    std::optional<std::string> contentType;
    // Every "x-mirola-*" header under its lower-cased name, value trimmed.
    std::map<std::string, std::string> pairing;

    HTTPHead() = default;
    HTTPHead(std::string method, std::string path, std::optional<int64_t> contentLength,
             std::optional<std::string> mount, std::optional<std::string> thermal,
             std::optional<std::string> pressure, std::map<std::string, std::string> pairing,
             std::optional<std::string> contentType);

    // Looks `name` up lower-cased, so callers may pass "X-Mirola-Token".
    std::optional<std::string> pairingField(std::string_view name) const;

    // A picture relayed by the app's own cable bridge: the sender must be a
    // registered bridge socket on loopback (see BridgePorts), not merely a
    // loopback address, and the head must carry "X-Mirola-Cable".
    bool isCable(const SenderAddress& from, const BridgePorts& bridge = BridgePorts::shared()) const;

    bool operator==(const HTTPHead&) const = default;
};

struct HTTPHeadResult {
    enum class Kind { head, needMore, malformed, tooLarge };
    Kind kind = Kind::needMore;
    HTTPHead head;          // only for Kind::head
    size_t bodyStart = 0;   // only for Kind::head: offset of the first body byte

    static HTTPHeadResult makeHead(HTTPHead h, size_t bodyStart) {
        return {Kind::head, std::move(h), bodyStart};
    }
    static HTTPHeadResult needMore() { return {Kind::needMore, {}, 0}; }
    static HTTPHeadResult malformed() { return {Kind::malformed, {}, 0}; }
    static HTTPHeadResult tooLarge() { return {Kind::tooLarge, {}, 0}; }

    bool operator==(const HTTPHeadResult&) const = default;
};

struct ReceiverLimits {
    int64_t maxBodyBytes = 8388608;
    size_t maxHeadBytes = 16384;
    double idleSeconds = 3.0;
    // A whole head must arrive within this from its first byte, so a sender
    // trickling a byte now and then cannot hold a connection forever.
    double headSeconds = 8.0;
    double senderIdleSeconds = 5.0;
    double cableIdleSeconds = 1.0;

    static ReceiverLimits standard() { return {}; }
    bool operator==(const ReceiverLimits&) const = default;
};

// Finds and parses a request head in the bytes received so far on one
// connection. Keep one parser per connection and call parse() with all bytes
// received so far each time more arrive: the search for the blank line
// resumes where it stopped, so a head trickled in byte by byte costs linear
// time. The result is always that of searching the first maxHeadBytes bytes
// of all the data from the start.
class HTTPHeadParser {
public:
    static constexpr std::string_view mounts[] = {"pd", "pu", "lr", "ll"};

    HTTPHeadResult parse(std::span<const uint8_t> data, size_t maxHeadBytes);
    HTTPHeadResult parse(std::string_view data, size_t maxHeadBytes) {
        return parse(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), maxHeadBytes);
    }

    // As parse(), for a caller that starts over after a head or a refusal:
    // that final result is moved out, not copied, and the parser is reset.
    HTTPHeadResult take(std::span<const uint8_t> data, size_t maxHeadBytes);

    // One-shot form for a buffer that holds everything received.
    static HTTPHeadResult parseAll(std::span<const uint8_t> data, size_t maxHeadBytes);
    static HTTPHeadResult parseAll(std::string_view data, size_t maxHeadBytes) {
        return parseAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), maxHeadBytes);
    }

    // Forget progress, for a connection that starts a new request.
    void reset() { *this = HTTPHeadParser(); }

    // Bytes looked at by the blank-line search so far (for checking that
    // trickled input is not rescanned).
    size_t bytesExamined() const { return examined_; }

    // Parses a head whose text (without its closing blank line) is `text`.
    static std::optional<HTTPHead> parseHeadText(std::string_view text);

private:
    // Searches on; sets done_ once the result is final (head or malformed),
    // else returns needMore or tooLarge.
    HTTPHeadResult::Kind search(std::span<const uint8_t> data, size_t maxHeadBytes);

    size_t searched_ = 0;   // bytes of the data already searched for CR LF CR LF
    size_t limit_ = 0;      // maxHeadBytes of the previous call
    size_t examined_ = 0;
    std::optional<HTTPHeadResult> done_;  // head or malformed: final
};

namespace RequestGate {
// 411 without a length, 413 above the body limit, none otherwise.
std::optional<int> frameRejection(const HTTPHead& head, const ReceiverLimits& limits);
}  // namespace RequestGate

namespace HeartbeatReply {
std::string head(int status, std::string_view reason, size_t length,
                 const std::vector<std::pair<std::string, std::string>>& extraHeaders = {});
}  // namespace HeartbeatReply

}  // namespace mirola
