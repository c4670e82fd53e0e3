#pragma once
// Unix sequenced-packet sockets: one message per packet, optionally with one
// descriptor passed beside it (SCM_RIGHTS).
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

namespace mirola::mediaio::packet {

enum class Result { sent, wouldBlock, failed };

// Sends one packet without blocking; fd < 0 sends none. The descriptor stays
// the caller's.
Result send(int socket, std::span<const uint8_t> bytes, int fd = -1);

struct Received {
    enum class Kind { packet, wouldBlock, closed, failed } kind = Kind::failed;
    std::vector<uint8_t> bytes;
    int fd = -1;  // owned by the receiver; -1 when none came
};
// Receives one packet without blocking. Packets cut short (too long for
// maxBytes or with more than one descriptor) are dropped whole: their
// descriptors are closed and the next packet is read.
Received receive(int socket, size_t maxBytes);

// A listening socket at path with mode 0600; -1 (errno set) on failure. A
// stale socket file nobody answers on is replaced; a live one is left alone
// (EADDRINUSE).
int listenAt(const std::filesystem::path& path);
// Connected socket, or -1 (errno set).
int connectTo(const std::filesystem::path& path);

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
};
std::optional<PeerCredentials> peerCredentials(int socket);

}  // namespace mirola::mediaio::packet
