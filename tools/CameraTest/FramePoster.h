#pragma once
// Posts pictures to a frame port as a phone does: one JPEG per POST "/frame"
// with the token, sequence and capture-time headers, on a kept-alive
// connection when the receiver keeps it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mirola {

struct PostTarget {
    std::string host = "127.0.0.1";
    uint16_t port = 8794;
    std::string token;  // empty: no token header
    double timeoutSeconds = 5;
};

class FramePoster {
public:
    struct Outcome {
        int status = 0;     // 0 when no answer came
        std::string error;  // empty when the picture was taken (200)
        std::optional<int64_t> maxEdge;  // the receiver's picture-size hint, when it gave one
        bool unreached = false;          // no connection to the frame port could be made
    };

    explicit FramePoster(PostTarget target);
    ~FramePoster();
    FramePoster(const FramePoster&) = delete;
    FramePoster& operator=(const FramePoster&) = delete;

    // Header values go on the wire as they are, so the token and host must
    // not be able to end a header line.
    static bool headerSafe(std::string_view value);

    Outcome post(std::span<const uint8_t> jpeg, uint64_t sequence, uint64_t captureMicros);
    // The mount code sent with each later picture ("X-Mount"); empty sends none.
    void setMount(std::string mount) { mount_ = std::move(mount); }

private:
    bool connect(std::string& error);
    void disconnect();
    bool sendAll(const std::string& head, std::span<const uint8_t> body);
    std::optional<int> readReply(std::string& error, bool& keepAlive, bool& closedSilently,
                                 std::optional<int64_t>& maxEdge);

    PostTarget target_;
    std::string mount_;
    int fd_ = -1;
};

}  // namespace mirola
