#include "tools/Phone/PhoneRun.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <span>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/AddressProof.h"
#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Link/MacAddress.h"
#include "CameraCore/Link/PairReply.h"
#include "CameraCore/Phone/FoundHosts.h"
#include "CameraCore/Phone/InviteDial.h"
#include "CameraCore/Phone/InviteScan.h"
#include "CameraCore/Phone/CapturePolicy.h"
#include "CameraCore/Phone/ClockedMicDatagram.h"
#include "CameraCore/Phone/MicPacketizer.h"
#include "Platform/Net/UdpSocket.h"
#include "tools/CameraTest/FramePoster.h"
#include "tools/Phone/CableLink.h"
#include "tools/Phone/HostFinder.h"
#include "tools/Phone/PhoneHTTP.h"
#include "tools/Phone/PhoneMedia.h"
#include "tools/Phone/PhoneState.h"
#include "tools/Phone/QRReader.h"

namespace mirola::phonetool {

namespace {

std::atomic<bool> stopping{false};

void onSignal(int) { stopping = true; }

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int fail(const std::string& why) {
    std::fprintf(stderr, "mirola-phone: %s\n", why.c_str());
    return 1;
}

// A computer to dial: addresses in order, the command port, the code.
struct Target {
    std::vector<MacAddress> addresses;
    uint16_t port = PairingWire::commandPort;
    std::optional<InviteDial> dial;  // when it came from an invite
};

std::optional<PairReply> askToPair(const MacAddress& address, uint16_t port, const std::string& code,
                                   const PhoneState& state) {
    HTTPAnswer a = exchange(address.host, port, "POST", "/pair",
                            {{std::string(PairingWire::codeHeader), code},
                             {std::string(PairingWire::phoneIDHeader), state.phoneID},
                             {std::string(PairingWire::phoneNameHeader), percentEncode(state.phoneName)}});
    if (a.status == 0) return std::nullopt;
    return PairReply::read(a.status, a.body);
}

// Typed codes have no invite behind them: the words a typed code gets.
std::optional<std::string> typedProblem(const std::optional<PairReply>& reply) {
    if (!reply) return std::string(ComputerWords::cannotReach);
    switch (reply->kind) {
        case PairReply::Kind::paired: return std::nullopt;
        case PairReply::Kind::notShowing: return std::string(ComputerWords::noCodeShowing);
        case PairReply::Kind::tooManyTries: return ComputerWords::tooManyTries(reply->retryAfter);
        case PairReply::Kind::wrongCode:
            return "That code isn\u2019t right. " + ComputerWords::triesLeft(reply->triesLeft);
    }
    return std::nullopt;
}

int pair(const Target& target, const std::string& code, PhoneState& state, const std::string& statePath) {
    std::optional<PairReply> reply;
    size_t index = 0;
    for (;;) {
        reply = askToPair(target.addresses[index], target.port, code, state);
        if (!target.dial) {
            if (reply || index + 1 >= target.addresses.size()) break;
            ++index;
            continue;
        }
        const InviteDial::Next next = target.dial->next(index, reply);
        if (next.kind == InviteDial::Next::Kind::finished) break;
        index = next.index;
    }
    const auto problem = target.dial ? target.dial->problem(reply) : typedProblem(reply);
    if (problem) return fail(*problem);
    state.token = reply->token;
    state.macID = reply->macID;
    state.macName = reply->macName;
    state.host = target.addresses[index].host;
    state.commandPort = target.port;
    if (std::string error = state.save(statePath); !error.empty()) return fail("cannot keep the token: " + error);
    say("paired: " + state.macName + " (" + state.macID + ") at " + state.host);
    return 0;
}

bool prove(const PhoneState& state) {
    const std::string nonce = AddressProof::makeNonce();
    auto address = MacAddress::fromTyped(state.host);
    if (!address || !state.token) return false;
    HTTPAnswer a = exchange(state.host, state.commandPort, "GET", std::string(PairingWire::provePath),
                            {{std::string(PairingWire::phoneIDHeader), state.phoneID},
                             {std::string(PairingWire::nonceHeader), nonce}});
    auto reply = ProofReply::read(a.status, a.body);
    if (!reply) return false;
    auto name = AddressProof::provenName(*reply, *state.token, nonce, *address);
    if (!name) return false;
    say("proved: " + *name + " at " + state.host);
    return true;
}

// Found hosts, probed: the rows that answer, in display order.
std::vector<FoundHost> answeringHosts(const Options& o, const std::optional<std::string>& wantedID) {
    FoundList list = findHosts(o.findSeconds, wantedID);
    if (!list.error.empty()) std::fprintf(stderr, "mirola-phone: %s\n", list.error.c_str());
    auto key = [](const FoundHost& h) { return h.name + "\n" + h.address + "\n" + std::to_string(h.port); };
    std::vector<FoundHost> rows =
        FoundHosts::rows(list.hosts, [&](const FoundHost& h) { return key(h); },
                         [](const FoundHost& h) { return h.id; });
    std::vector<std::string> names;
    for (const FoundHost& h : rows) names.push_back(key(h));
    AnsweringHosts probes;
    std::vector<std::string> start = probes.seen(names);
    while (!start.empty()) {
        std::vector<std::string> more;
        for (const std::string& n : start) {
            const FoundHost& h = *std::find_if(rows.begin(), rows.end(), [&](const FoundHost& r) { return key(r) == n; });
            const HTTPAnswer a = exchange(h.address, h.port, "GET", "/ping", {}, AnsweringHosts::timeout);
            for (std::string& next : probes.finished(n, a.status != 0)) more.push_back(std::move(next));
        }
        start = std::move(more);
    }
    return probes.shown(rows, key);
}

// Where pictures, sound and requests go: the computer's ports over the
// network, or the cable.
class Transport {
public:
    virtual ~Transport() = default;
    struct PictureAnswer {
        std::optional<int> status;       // none when no answer came
        std::optional<int64_t> maxEdge;  // the computer's picture-size hint
    };
    virtual PictureAnswer picture(std::span<const uint8_t> jpeg, uint32_t seq, const std::string& mount) = 0;
    virtual void sound(const MicChunk& chunk, uint32_t session, uint32_t seq, bool clocked) = 0;
    virtual std::optional<std::string> mountNext() = 0;
};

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

std::optional<std::string> mountOf(int status, const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (status == 200 && j.is_object() && j.contains("mount") && j["mount"].is_string()) return j["mount"].get<std::string>();
    return std::nullopt;
}

class NetworkTransport final : public Transport {
public:
    NetworkTransport(const Options& o, const PhoneState& state)
        : o_(o), state_(state), poster_(PostTarget{state.host, o.framePort, state.token->hex(), 5}),
          socket_(net::UdpSocket::open({0, false, 0, 0}).socket) {}
    PictureAnswer picture(std::span<const uint8_t> jpeg, uint32_t seq, const std::string& mount) override {
        poster_.setMount(mount);
        const uint64_t micros = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
        auto outcome = poster_.post(jpeg, seq, micros);
        if (outcome.status == 0) return {};
        return {outcome.status, outcome.maxEdge};
    }
    void sound(const MicChunk& chunk, uint32_t session, uint32_t seq, bool clocked) override {
        if (!socket_) return;
        // The app takes sound sealed with the token ("MRA1"); phone-side
        // peers take it clocked ("MRA2").
        if (clocked)
            ClockedMicDatagram{{state_.token->bytes().begin(), state_.token->bytes().end()}, session, seq,
                               chunk.captureMicros, chunk.samples}
                .encode(datagram_);
        else
            datagram_ = AudioPacket::seal(plainBody(chunk, session, seq), *state_.token);
        socket_->sendTo(datagram_, state_.host, o_.audioPort);
    }
    std::optional<std::string> mountNext() override {
        HTTPAnswer a = exchange(state_.host, state_.commandPort, "GET", "/mount/next",
                                {{std::string(PairingWire::tokenHeader), state_.token->hex()}}, 3);
        return mountOf(a.status, a.body);
    }

private:
    const Options& o_;
    const PhoneState& state_;
    FramePoster poster_;
    std::unique_ptr<net::UdpSocket> socket_;
    std::vector<uint8_t> datagram_;
};

class CableTransport final : public Transport {
public:
    explicit CableTransport(CableLink& link) : link_(link) {}
    PictureAnswer picture(std::span<const uint8_t> jpeg, uint32_t, const std::string& mount) override {
        if (!link_.isUp()) return {};
        return {link_.sendPicture(mount, std::vector<uint8_t>(jpeg.begin(), jpeg.end())), std::nullopt};
    }
    void sound(const MicChunk& chunk, uint32_t session, uint32_t seq, bool) override {
        // The computer's bridge seals cable sound with the phone's id.
        if (link_.isUp()) link_.sendSound(plainBody(chunk, session, seq));
    }
    std::optional<std::string> mountNext() override {
        if (!link_.isUp()) return std::nullopt;
        auto a = link_.request("GET", "/mount/next");
        return a ? mountOf(a->status, a->body) : std::nullopt;
    }

private:
    CableLink& link_;
};

int send(const Options& o, Transport& pictureWay, Transport& soundWay, Transport& askWay) {
    std::string error;
    std::unique_ptr<PictureSource> pictures;
    std::unique_ptr<SoundSource> sound;
    if (!o.pictures.empty() && !(pictures = PictureSource::open(o.pictures, o.width, o.height, error))) return fail(error);
    if (!o.sound.empty() && !(sound = SoundSource::open(o.sound, error))) return fail(error);
    if (!pictures && !sound && !o.followMount) return 0;

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    const auto start = std::chrono::steady_clock::now();
    const auto until = o.seconds ? start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(*o.seconds))
                                 : std::chrono::steady_clock::time_point::max();
    auto over = [&] { return stopping.load() || std::chrono::steady_clock::now() >= until; };

    std::mutex mountLock;
    std::string mount = o.mount;
    std::vector<std::thread> threads;
    std::atomic<uint64_t> posted{0}, taken{0}, pieces{0};

    if (pictures) {
        threads.emplace_back([&] {
            const auto every = std::chrono::duration<double>(1.0 / o.fps);
            auto next = std::chrono::steady_clock::now();
            std::optional<int64_t> maxEdge;
            std::pair<int, int> sent{o.width, o.height};
            for (uint32_t seq = 0; !over() && (!o.frames || seq < *o.frames); ++seq) {
                std::this_thread::sleep_until(next);
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(every);
                std::string m;
                {
                    std::lock_guard g(mountLock);
                    m = mount;
                }
                // The camera turns with the mount; the size follows the
                // computer's hint and the size choice, never up.
                double w = o.width, h = o.height;
                if (!m.empty() && (m.front() == 'p') != (h > w)) std::swap(w, h);
                const double factor = SendSize::scale(w, h, o.sizeChoice, "nominal",
                                                      maxEdge ? std::optional<double>(double(*maxEdge)) : std::nullopt);
                const std::pair<int, int> size{static_cast<int>(std::lround(w * factor / 2)) * 2,
                                               static_cast<int>(std::lround(h * factor / 2)) * 2};
                if (size != sent || seq == 0) {
                    sent = size;
                    pictures->resize(size.first, size.second);
                    say("size: " + std::to_string(size.first) + "x" + std::to_string(size.second));
                }
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                auto jpeg = pictures->picture(seq, static_cast<uint32_t>(ms.count()));
                if (!jpeg) continue;
                const auto answer = pictureWay.picture(*jpeg, seq, m);
                if (answer.maxEdge) maxEdge = answer.maxEdge;
                ++posted;
                if (answer.status == 200) ++taken;
                else if (posted == 1 || posted % 100 == 0)
                    std::fprintf(stderr, "mirola-phone: picture %u: %s\n", seq,
                                 answer.status ? ("answered " + std::to_string(*answer.status)).c_str() : "no answer");
            }
        });
    }
    if (sound) {
        threads.emplace_back([&] {
            const auto random = PairingToken::random().bytes();
            const uint32_t session = uint32_t(random[0]) << 24 | uint32_t(random[1]) << 16 | uint32_t(random[2]) << 8 | random[3];
            MicPacketizer packetizer;
            uint32_t seq = 0;
            auto next = std::chrono::steady_clock::now();
            // Buffers are stamped by the sample clock, as capture hardware
            // stamps them, however late this thread wakes.
            const double startMicros = static_cast<double>(
                std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
            uint64_t samplesMade = 0;
            while (!over()) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(10);
                const double micros = startMicros + static_cast<double>(samplesMade) * MicPacketizer::sampleMicros;
                samplesMade += SoundSource::samplesPerPiece;
                for (const MicChunk& chunk : packetizer.add(sound->next(), micros, 0)) {
                    soundWay.sound(chunk, session, seq++, o.clocked);
                    ++pieces;
                }
            }
        });
    }
    if (o.followMount) {
        threads.emplace_back([&] {
            while (!over()) {
                if (auto m = askWay.mountNext(); m && !m->empty()) {
                    std::lock_guard g(mountLock);
                    mount = *m;
                    say("mount: " + *m);
                }
                for (int i = 0; i < 10 && !over(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    for (std::thread& t : threads) t.join();
    say("sent: " + std::to_string(posted.load()) + " pictures (" + std::to_string(taken.load()) + " taken), " +
        std::to_string(pieces.load()) + " sound pieces");
    return 0;
}

int sendOverNetwork(const Options& o, const PhoneState& state) {
    if (!state.token) return fail("not paired: pair first with --pair CODE");
    if (o.h264) {
        // The computer's capabilities say whether it takes an H.264 stream.
        HTTPAnswer a = exchange(state.host, state.commandPort, "GET", "/ping",
                                {{std::string(PairingWire::tokenHeader), state.token->hex()}});
        const auto caps = nlohmann::json::parse(a.body, nullptr, false);
        const bool takes = a.status == 200 && LiveWire::acceptsH264(caps);
        const SendFormat format = SendFormats::choose(takes, false);
        say(format == SendFormat::jpeg ? "format: jpeg (the computer does not take H.264)"
                                       : "format: h264 (this tool still sends JPEG pictures)");
    }
    // One way per thread: the picture poster keeps its connection.
    NetworkTransport pictures(o, state), sound(o, state), asks(o, state);
    return send(o, pictures, sound, asks);
}

int sendOverCable(const Options& o, const PhoneState& state, const std::string& statePath) {
    CableLink link({o.cablePort, state.phoneName, state.phoneID,
                    (std::filesystem::path(statePath).parent_path() / "cable-approvals.json").string(), o.approveCable});
    if (std::string error = link.start(); !error.empty()) return fail(error);
    if (!link.waitUp(o.seconds.value_or(600))) return fail("no computer came up on the cable");
    if (o.h264) say("format: jpeg (always over the cable)");
    CableTransport way(link);
    return send(o, way, way, way);
}

}  // namespace

int run(const Options& o) {
    const std::string statePath = o.statePath.empty() ? PhoneState::defaultPath() : o.statePath;
    LoadedPhoneState loaded = PhoneState::load(statePath);
    if (!loaded.state) return fail(loaded.error);
    PhoneState state = *loaded.state;
    if (o.name) state.phoneName = *o.name;
    if (o.cable) {
        // The phone id stays the same from run to run.
        if (std::string error = state.save(statePath); !error.empty()) return fail(error);
        return sendOverCable(o, state, statePath);
    }

    Target target;
    target.port = o.commandPort;
    std::optional<std::string> code = o.code;
    if (!o.invite.empty() || !o.qr.empty()) {
        InviteScan scan;
        std::optional<InviteDial> dial;
        std::string words = std::string(ComputerWords::notAnInvite);
        if (!o.invite.empty()) {
            InviteReading r = InviteDial::read(o.invite, InviteSource::link, o.commandPort);
            if (r.kind == InviteReading::Kind::invite) dial = r.dial;
            if (r.kind == InviteReading::Kind::problem) words = r.words;
            if (r.kind == InviteReading::Kind::joinPhoneHost)
                words = "That invite is from a phone hosting Mirola; mirola-phone pairs only with computers.";
        } else {
            QRReading qr = readQRCodes(o.qr);
            if (!qr.error.empty()) return fail(qr.error);
            for (const std::string& t : qr.texts) {
                auto r = scan.read(t, InviteScan::Place::connect, std::nullopt, false, o.commandPort);
                if (r.kind == InviteScan::Reading::Kind::pairComputer) {
                    dial = r.dial;
                    break;
                }
                if (r.kind == InviteScan::Reading::Kind::problem) words = r.words;
            }
        }
        if (!dial) return fail(words);
        dial = dial->dialing(std::nullopt).value_or(*dial);
        if (dial->asksFirst()) say(ComputerWords::pairWith(dial->name));
        target.addresses = dial->addresses;
        target.dial = dial;
        if (!code) code = dial->code;
    } else if (o.find) {
        const auto wanted = o.findID ? o.findID : (state.token && !o.code ? std::optional(state.macID) : std::nullopt);
        std::vector<FoundHost> hosts = answeringHosts(o, wanted);
        if (o.list) {
            for (const FoundHost& h : hosts) say("found: " + h.name + " id=" + h.id + " at " + h.address + " port " + std::to_string(h.port));
            if (!o.code && o.pictures.empty() && o.sound.empty() && !o.followMount && !o.prove) return 0;
        }
        std::erase_if(hosts, [&](const FoundHost& h) { return wanted && h.id != *wanted; });
        if (hosts.empty()) return fail("no Mirola computer answered" + (wanted ? " with id " + *wanted : std::string()));
        if (hosts.size() > 1 && !wanted) return fail("several computers answered; choose one with --find-id ID");
        auto address = MacAddress::fromResolved(hosts.front().address);
        if (!address) return fail("the found address cannot be dialled: " + hosts.front().address);
        say("found: " + hosts.front().name + " at " + address->host);
        target.addresses = {*address};
        target.port = hosts.front().port;
    } else if (!o.host.empty()) {
        auto address = MacAddress::fromTyped(o.host);
        if (!address) return fail("not an address: " + o.host);
        target.addresses = {*address};
    } else if (state.token) {
        auto address = MacAddress::fromTyped(state.host);
        if (address) target.addresses = {*address};
        target.port = state.commandPort;
    }

    if (code) {
        if (target.addresses.empty()) return fail("no computer to pair with: give --host, --invite, --qr or --find");
        if (int rc = pair(target, *code, state, statePath); rc != 0) return rc;
    } else if (!target.addresses.empty() && state.token) {
        // A paired phone found its computer again, perhaps at a new address.
        state.host = target.addresses.front().host;
        state.commandPort = target.port;
    }
    if ((o.prove || code) && !prove(state)) {
        if (o.prove) return fail("the computer at " + state.host + " did not prove it is the one paired with");
    }
    return sendOverNetwork(o, state);
}

}  // namespace mirola::phonetool
