/*
 * Carries a phone's pictures, sound and requests to the computer by one of two routes, chosen by
 * which factory function at the end is called. The network route posts pictures through
 * FramePoster, sends sound as datagrams through SoundSocket and puts the token in a header of its
 * requests. The cable route hands everything to a CableLink once it has seen that the link is up.
 * Both lay out plain sound with plainBody, but only the network route seals it here. Failures come
 * back as values: an error text, a missing status or status 0.
 */
#include "tools/Phone/Transport.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Link/PairingWire.h"
#include "CameraCore/Phone/ClockedMicDatagram.h"
#include "CameraCore/Takes/RecordOrders.h"
#include "tools/CameraTest/FramePoster.h"
#include "tools/Phone/CableLink.h"
#include "tools/Phone/PhoneHTTP.h"
#include "tools/Phone/PhoneState.h"

namespace mirola::phonetool {

namespace {

// Lays out session and seq as big-endian 32-bit numbers, then the samples as little-endian 16-bit
// ones. Session 1, seq 2 and one sample of -2 give 00 00 00 01 00 00 00 02 FE FF. The two byte
// orders differ, so the loops cannot be merged.
std::vector<uint8_t> plainBody(const MicChunk& chunk, uint32_t session, uint32_t seq) {
    std::vector<uint8_t> body;
    body.reserve(8 + 2 * chunk.samples.size());
    for (uint32_t v : {session, seq})
        for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(v >> shift));
    for (int16_t s : chunk.samples) {
        body.push_back(static_cast<uint8_t>(s));
        body.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return body;
}

// A datagram socket connected to the computer's sound port: a port where
// nothing listens answers with an ICMP message, which the next send
// reports as refused, so a wrong port is told rather than sent into.
class SoundSocket {
public:
    // A failure here is not thrown: it is kept in problem_, and send() then returns that text for
    // each piece.
    SoundSocket(const std::string& host, uint16_t port) : where_(host + ":" + std::to_string(port)) {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_DGRAM;
        // Host and port must be numeric, so no name lookup can hold up the constructor; a host
        // name fails here.
        hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
        addrinfo* found = nullptr;
        if (const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
            problem_ = "cannot send sound to " + where_ + ": " + ::gai_strerror(rc);
            return;
        }
        // Non-blocking, so that a full send buffer gives an error at once instead of stalling the
        // caller.
        fd_ = ::socket(found->ai_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // connect() is skipped when socket() failed, so errno belongs to the call that went wrong.
        // On a datagram socket connect() sends nothing; it fixes the peer and lets its refusals be
        // reported.
        if (fd_ < 0 || ::connect(fd_, found->ai_addr, found->ai_addrlen) != 0)
            problem_ = "cannot send sound to " + where_ + ": " + std::strerror(errno);
        ::freeaddrinfo(found);
    }
    ~SoundSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    SoundSocket(const SoundSocket&) = delete;
    SoundSocket& operator=(const SoundSocket&) = delete;

    // Returns an empty text when the piece was sent or quietly dropped, else the reason.
    std::string send(const std::vector<uint8_t>& datagram) {
        if (!problem_.empty()) return problem_;
        if (::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL) >= 0) return {};
        // A full send buffer drops the piece, as a busy network would.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENOBUFS) return {};
        // The refusal answers an earlier datagram. It is not stored in problem_, so the next piece
        // is tried again and sound resumes once something listens.
        if (errno == ECONNREFUSED) return "nothing takes sound at " + where_;
        return "cannot send sound to " + where_ + ": " + std::strerror(errno);
    }

private:
    const std::string where_;
    // Stays -1 when the address could not be resolved, which the destructor checks before closing.
    int fd_ = -1;
    std::string problem_;
};

class NetworkTransport final : public Transport {
public:
    // The token is dereferenced here, so the state must already hold one. The picture and sound
    // targets are fixed at this point: a port changed in the state later does not reach them,
    // whereas the command port is read afresh for each request.
    explicit NetworkTransport(const PhoneState& state)
        : state_(state),
          poster_(PostTarget{state.host, state.framePort.value_or(PairingWire::framePort), state.token->hex(), 5}),
          sound_(state.host, state.audioPort.value_or(PairingWire::audioPort)) {}
    PictureAnswer picture(std::span<const uint8_t> jpeg, uint32_t seq, const std::string& mount) override {
        // Set before each post, because the mount may differ from one picture to the next.
        poster_.setMount(mount);
        // Microseconds on the steady clock, which does not jump when the wall clock is set. They
        // are good for differences, not for a time of day.
        const uint64_t micros = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
        auto outcome = poster_.post(jpeg, seq, micros);
        // Status 0 stands for no answer and becomes an empty optional with the error text. Any
        // other status, an HTTP refusal included, counts as an answer and carries the size hint if
        // there is one.
        if (outcome.status == 0) return {std::nullopt, outcome.error, std::nullopt, outcome.unreached};
        return {outcome.status, {}, outcome.maxEdge, false};
    }
    // Both forms carry the session, seq and samples; the capture time goes out only in the clocked
    // one. Either way the bytes end up in datagram_ and leave through the same socket.
    std::string sound(const MicChunk& chunk, uint32_t session, uint32_t seq, bool clocked) override {
        // The app takes sound sealed with the token ("MRA1"); phone-side
        // peers take it clocked ("MRA2").
        if (clocked)
            ClockedMicDatagram{{state_.token->bytes().begin(), state_.token->bytes().end()}, session, seq,
                               chunk.captureMicros, chunk.samples}
                .encode(datagram_);
        else
            datagram_ = AudioPacket::seal(plainBody(chunk, session, seq), *state_.token);
        return sound_.send(datagram_);
    }
    PhoneLink::Beat heartbeat(const std::optional<std::string>& recordState) override {
        HeaderList headers{{std::string(PairingWire::tokenHeader), state_.token->hex()}};
        // Without a record state the header is left out, rather than sent empty.
        if (recordState) headers.emplace_back(std::string(PhoneRecordStates::headerName), *recordState);
        HTTPAnswer a = exchange(state_.host, state_.commandPort, "GET", "/mount/next", headers, 3);
        return {a.status, a.error, a.body, a.headers};
    }
    // Only the status is passed on; the answer's error text and body are dropped.
    int post(const std::string& path) override {
        return exchange(state_.host, state_.commandPort, "POST", path,
                        {{std::string(PairingWire::tokenHeader), state_.token->hex()}}, 3)
            .status;
    }

private:
    const PhoneState& state_;
    FramePoster poster_;
    SoundSocket sound_;
    std::vector<uint8_t> datagram_;
};

class CableTransport final : public Transport {
public:
    explicit CableTransport(CableLink& link) : link_(link) {}
    // The sequence number is not used on this route. The bytes are copied because sendPicture is
    // given a vector while the caller holds only a view. unreached stays false even with the cable
    // down, as it speaks of the network's picture port.
    PictureAnswer picture(std::span<const uint8_t> jpeg, uint32_t, const std::string& mount) override {
        if (!link_.isUp()) return {std::nullopt, "the cable is down", std::nullopt, false};
        auto status = link_.sendPicture(mount, std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
        return {status, status ? std::string() : "no answer over the cable in time", std::nullopt, false};
    }
    // With the cable down the piece is dropped and the text is still empty; picture() and
    // heartbeat() are what report that state. The clocked choice has no effect here.
    std::string sound(const MicChunk& chunk, uint32_t session, uint32_t seq, bool) override {
        // The computer's bridge seals cable sound with the phone's id.
        if (link_.isUp()) link_.sendSound(plainBody(chunk, session, seq));
        return {};
    }
    // A link that is down and a request without an answer both give status 0 and differ only in
    // the error text. An answer carries no headers over this route.
    PhoneLink::Beat heartbeat(const std::optional<std::string>&) override {
        // Record orders go to phones on the network only.
        if (!link_.isUp()) return {0, "the cable is down", {}, {}};
        auto a = link_.request("GET", "/mount/next");
        if (!a) return {0, "no answer over the cable in time", {}, {}};
        return {a->status, {}, a->body, {}};
    }
    // As on the network route, 0 means no answer; here it also covers a cable that is down.
    int post(const std::string& path) override {
        if (!link_.isUp()) return 0;
        auto a = link_.request("POST", path);
        return a ? a->status : 0;
    }

private:
    CableLink& link_;
};

}  // namespace

std::unique_ptr<Transport> networkTransport(const PhoneState& state) { return std::make_unique<NetworkTransport>(state); }

std::unique_ptr<Transport> cableTransport(CableLink& link) { return std::make_unique<CableTransport>(link); }

}  // namespace mirola::phonetool
