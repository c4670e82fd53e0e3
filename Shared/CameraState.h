#pragma once
// The extension's published state of one virtual camera and its string form
// ("v=1;b=7;w=2;s=1;h=42"), read by the app to learn who watches.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirola {

struct CameraState {
    // Longest state string the reader takes, in UTF-8 bytes.
    static constexpr size_t maxEncodedBytes = 256;

    int64_t contractVersion = 0;
    int64_t extensionBuild = 0;
    int64_t watchers = 0;
    int64_t sinkClients = 0;
    uint64_t heartbeat = 0;

    friend bool operator==(const CameraState&, const CameraState&) = default;

    // A negative build is written as 0: its "-" would make the whole string
    // unreadable to every reader, which is worse than losing the build.
    std::string encoded() const;

    // Strict: any doubt gives none, which callers take as "unreadable".
    static std::optional<CameraState> parse(std::string_view text);
};

}  // namespace mirola
