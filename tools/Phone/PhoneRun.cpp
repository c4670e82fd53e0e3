#include "tools/Phone/PhoneRun.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <iostream>
#include <map>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <span>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/AddressProof.h"
#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Link/LocalAddress.h"
#include "CameraCore/Link/MacAddress.h"
#include "CameraCore/Link/PairReply.h"
#include "CameraCore/Phone/FoundHosts.h"
#include "CameraCore/Phone/InviteDial.h"
#include "CameraCore/Phone/InviteScan.h"
#include "CameraCore/Phone/CapturePolicy.h"
#include "CameraCore/Phone/ClockedMicDatagram.h"
#include "CameraCore/Phone/MicPacketizer.h"
#include "CameraCore/Takes/RecordOrders.h"
#include "Platform/Text/Text.h"
#include "tools/Phone/CableLink.h"
#include "tools/Phone/HostFinder.h"
#include "tools/Phone/PhoneHTTP.h"
#include "tools/Phone/PhoneLink.h"
#include "tools/Phone/PhoneMedia.h"
#include "tools/Phone/PhoneState.h"
#include "tools/Phone/QRReader.h"
#include "tools/Phone/Transport.h"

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

// This phone's network interfaces in the system's order, each with whether
// it is on the local network (Ethernet or Wi-Fi).
std::vector<std::pair<std::string, bool>> ownInterfaces() {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& entry : LocalAddress::interfaces(true)) {
        if (std::find_if(out.begin(), out.end(), [&](const auto& i) { return i.first == entry.name; }) != out.end())
            continue;
        out.emplace_back(entry.name, LocalAddress::roleOf(entry.name) == LocalAddress::InterfaceRole::localNetwork);
    }
    return out;
}

// A phone dials the standard command port only; on the command line the
// port an invite names is dialled, unless --command-port says otherwise.
uint16_t invitePort(const Options& o, const std::string& text) {
    if (o.commandPortGiven) return o.commandPort;
    auto invite = HostInvite::parse(text::trimWhiteSpace(text));
    return invite && invite->port != 0 ? invite->port : o.commandPort;
}

// An invite that names another port than the one given is refused as a
// phone would refuse it: the hint says which port it names.
std::string portHint(const Options& o) {
    if (!o.commandPortGiven) return {};
    std::vector<std::string> texts;
    if (!o.invite.empty()) texts.push_back(o.invite);
    else texts = readQRCodes(o.qr).texts;
    for (const std::string& t : texts) {
        auto invite = HostInvite::parse(text::trimWhiteSpace(t));
        if (invite && invite->port != o.commandPort)
            return "\n(the code names the command port " + std::to_string(invite->port) + ", this phone dials " +
                   std::to_string(o.commandPort) + ": give --command-port " + std::to_string(invite->port) + ")";
    }
    return {};
}

// Typed codes have no invite behind them: the words a typed code gets.
std::optional<std::string> typedProblem(const std::optional<PairReply>& reply) {
    if (!reply) return std::string(ComputerWords::cannotReach);
    switch (reply->kind) {
        case PairReply::Kind::paired: return std::nullopt;
        case PairReply::Kind::notShowing: return ComputerWords::noCodeShowing(std::nullopt);
        case PairReply::Kind::tooManyTries: return ComputerWords::tooManyTries(reply->retryAfter);
        case PairReply::Kind::wrongCode:
            return "That code isn\u2019t right. " + ComputerWords::triesLeft(reply->triesLeft);
    }
    return std::nullopt;
}

// Ports given on the command line win over the kept ones and are kept for
// later runs: the picture and sound ports, and the command port when the run
// dials the kept computer (a found one's goes with the address it was found
// at, for this run).
void applyGivenPorts(const Options& o, bool dialsKept, PhoneState& state) {
    if (o.framePort) state.framePort = o.framePort;
    if (o.audioPort) state.audioPort = o.audioPort;
    if (dialsKept && o.commandPortGiven) state.commandPort = o.commandPort;
}

int pair(const Target& target, const std::string& code, const Options& o, PhoneState& state,
         const std::string& statePath) {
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
    // Picture and sound ports kept for another computer are not this one's.
    if (reply->macID != state.macID) state.framePort = state.audioPort = std::nullopt;
    applyGivenPorts(o, false, state);
    state.token = reply->token;
    state.macID = reply->macID;
    state.macName = reply->macName;
    state.host = target.addresses[index].host;
    state.commandPort = target.port;
    if (std::string error = state.save(statePath); !error.empty()) return fail("cannot keep the token: " + error);
    say("paired: " + state.macName + " (" + state.macID + ") at " + state.host);
    return 0;
}

enum class Proof { proved, forgotten, failed };

Proof prove(const PhoneState& state) {
    const std::string nonce = AddressProof::makeNonce();
    auto address = MacAddress::fromTyped(state.host);
    if (!address || !state.token) return Proof::failed;
    HTTPAnswer a = exchange(state.host, state.commandPort, "GET", std::string(PairingWire::provePath),
                            {{std::string(PairingWire::phoneIDHeader), state.phoneID},
                             {std::string(PairingWire::nonceHeader), nonce}});
    // The computer answers 401 to a phone it has no token for.
    if (a.status == 401) return Proof::forgotten;
    auto reply = ProofReply::read(a.status, a.body);
    if (!reply) return Proof::failed;
    auto name = AddressProof::provenName(*reply, *state.token, nonce, *address);
    if (!name) return Proof::failed;
    say("proved: " + *name + " at " + state.host);
    return Proof::proved;
}

int forgottenBy(const PhoneState& state) {
    const std::string who = state.macName.empty() ? "The computer" : state.macName;
    return fail(who + " at " + state.host + " no longer knows this phone. Pair again: --pair CODE with the code it shows.");
}

// One found computer: its service name and id, and every address it was
// resolved at, in the order found.
struct FoundComputer {
    std::string name;
    std::string id;
    uint16_t port = 0;
    std::vector<std::string> addresses;
    std::optional<std::string> answeredAt;  // the first address that answered
};

// Found computers, probed up to eight at once (each through up to three of
// its addresses in turn): those that answer, in display order.
std::vector<FoundComputer> answeringHosts(const Options& o, const std::optional<std::string>& wantedID) {
    FoundList list = findHosts(o.findSeconds, wantedID);
    if (!list.error.empty()) std::fprintf(stderr, "mirola-phone: %s\n", list.error.c_str());
    std::vector<FoundComputer> computers;
    for (const FoundHost& h : list.hosts) {
        auto it = std::find_if(computers.begin(), computers.end(),
                               [&](const FoundComputer& c) { return c.name == h.name && c.id == h.id; });
        if (it == computers.end()) it = computers.insert(computers.end(), FoundComputer{h.name, h.id, h.port, {}, {}});
        if (std::find(it->addresses.begin(), it->addresses.end(), h.address) == it->addresses.end())
            it->addresses.push_back(h.address);
    }
    computers = FoundHosts::rows(computers, [](const FoundComputer& c) { return c.name; },
                                 [](const FoundComputer& c) { return c.id; });
    // The probes are keyed by name; two computers of one name are told apart by id.
    auto key = [](const FoundComputer& c) { return c.name + "\n" + c.id; };
    std::vector<std::string> names;
    for (const FoundComputer& c : computers) names.push_back(key(c));

    std::mutex lock;
    std::condition_variable ended;
    std::vector<std::pair<std::string, bool>> finished;
    std::vector<std::thread> probes;
    auto start = [&](const std::string& name) {
        FoundComputer& c = *std::find_if(computers.begin(), computers.end(), [&](const FoundComputer& r) { return key(r) == name; });
        probes.emplace_back([&, name, computer = &c] {
            FoundComputer& c = *computer;
            AnsweringHosts::anyAnswers<std::string>(
                c.addresses,
                [&](const std::string& address, std::function<void(bool)> done) {
                    const bool answered = exchange(address, c.port, "GET", "/ping", {}, AnsweringHosts::timeout).status != 0;
                    if (answered) c.answeredAt = address;
                    done(answered);
                },
                [&](bool answered) {
                    std::lock_guard g(lock);
                    finished.emplace_back(name, answered);
                    ended.notify_all();
                });
        });
    };
    AnsweringHosts hosts;
    size_t running = 0;
    for (const std::string& n : hosts.seen(names)) start(n), ++running;
    while (running > 0) {
        std::vector<std::pair<std::string, bool>> done;
        {
            std::unique_lock g(lock);
            ended.wait(g, [&] { return !finished.empty(); });
            done.swap(finished);
        }
        for (const auto& [name, answered] : done) {
            --running;
            for (const std::string& n : hosts.finished(name, answered)) start(n), ++running;
        }
    }
    for (std::thread& t : probes) t.join();
    return hosts.shown(computers, key);
}

// A status the computer answered, with its reason where it is one of ours.
std::string answered(int status) {
    static const std::map<int, std::string> reasons = {
        {400, "Bad Request"}, {401, "Unauthorized"},      {403, "Forbidden"},
        {404, "Not Found"},   {411, "Length Required"},   {413, "Content Too Large"},
        {431, "Request Header Fields Too Large"}};
    auto it = reasons.find(status);
    return "the computer answered " + std::to_string(status) + (it != reasons.end() ? " " + it->second : "");
}

// What went wrong with a picture, in a few plain words.
std::string pictureCause(const Transport::PictureAnswer& answer) {
    if (!answer.status) return answer.error.empty() ? "no answer" : answer.error;
    return answered(*answer.status);
}

// Nothing takes what is sent at a picture or sound port this run was not
// given: the option that names the computer's own. An invite names only the
// command port, and nothing the computer answers names the others.
std::string portAdvice(const char* option, const std::optional<uint16_t>& given, const std::optional<uint16_t>& kept,
                       uint16_t standard) {
    if (given) return {};
    return " (" + std::to_string(kept.value_or(standard)) +
           (kept ? " is the port kept from an earlier run" : " is the standard port") +
           "; if the computer's is another, give it with " + option + ", which is kept for later runs)";
}

// What a run sends, opened and checked before anything was dialled.
struct Media {
    std::unique_ptr<PictureSource> pictures;
    std::unique_ptr<SoundSource> sound;
};

void warn(const std::string& line) { std::fprintf(stderr, "mirola-phone: %s\n", line.c_str()); }

std::atomic<int> cameraToggles{0}, micToggles{0};
void onCameraSignal(int) { ++cameraToggles; }
void onMicSignal(int) { ++micToggles; }

int send(const Options& o, const PhoneState& state, const std::string& statePath, const Media& media,
         Transport& pictureWay, Transport& soundWay, Transport& askWay) {
    PictureSource* const pictures = media.pictures.get();
    SoundSource* const sound = media.sound.get();
    if (!pictures && !sound && !o.followMount) return 0;
    if (sound && o.clocked)
        say("sound: clocked (\"MRA2\"), for a phone-side receiver; the Mirola app drops it and takes plain sound only");

    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGUSR1, onCameraSignal);
    std::signal(SIGUSR2, onMicSignal);
    PhoneLink link({sound != nullptr, state.phoneName, std::filesystem::path(statePath).parent_path() / "takes", say, warn, {}});
    const auto start = std::chrono::steady_clock::now();
    const auto until = o.seconds ? start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(*o.seconds))
                                 : std::chrono::steady_clock::time_point::max();
    auto over = [&] { return stopping.load() || link.forgotten() || std::chrono::steady_clock::now() >= until; };
    // Waits up to `d`, ending early when the run is over.
    auto rest = [&](std::chrono::steady_clock::duration d) {
        const auto end = std::chrono::steady_clock::now() + d;
        while (!over() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - std::chrono::steady_clock::now(),
                                                                                    std::chrono::milliseconds(20)));
    };

    std::mutex mountLock;
    std::string mount = o.mount;
    std::vector<std::thread> threads;
    std::atomic<uint64_t> posted{0}, taken{0}, unmade{0}, pieces{0};
    const std::string frameAdvice = portAdvice("--frame-port", o.framePort, state.framePort, PairingWire::framePort);
    const std::string soundAdvice = portAdvice("--audio-port", o.audioPort, state.audioPort, PairingWire::audioPort);
    // A run of a number of pictures ends with them, the sound sent meanwhile
    // and mount following with it, and so does one whose computer went.
    std::atomic<bool> picturesDone{false};
    std::atomic<bool> gaveUp{false};  // the computer went before the pictures were all sent
    auto finished = [&] { return over() || picturesDone; };

    if (pictures) {
        threads.emplace_back([&] {
            const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(1.0 / o.fps));
            // Beats from the run's start, the sound's too: a picture goes
            // with the sound of its moment.
            auto next = start;
            uint32_t beats = 0;
            std::optional<int64_t> maxEdge;
            std::pair<int, int> sent{0, 0};
            std::optional<std::string> failing;  // the cause last printed
            std::set<std::string> unmadeSaid;     // each picture that could not be made is said once
            for (uint32_t seq = 0; !over() && (!o.frames || seq < *o.frames);) {
                rest(next - std::chrono::steady_clock::now());
                next += every;
                const uint32_t beat = beats++;
                if (over()) break;
                if (!link.sendsPictures()) {
                    // A run of a number of pictures does not wait without
                    // end for a computer that does not answer.
                    if (o.frames && link.computerGone()) {
                        gaveUp = true;
                        break;
                    }
                    continue;
                }
                std::string m;
                {
                    std::lock_guard g(mountLock);
                    m = mount;
                }
                // The camera turns with the mount; the size follows the
                // computer's hint and the size choice, never up.
                PictureShape shape{m, [&](double w, double h) {
                                       return SendSize::scale(w, h, o.sizeChoice, "nominal",
                                                              maxEdge ? std::optional<double>(double(*maxEdge)) : std::nullopt);
                                   }};
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                std::string problem;
                auto picture = pictures->picture(seq, beat, static_cast<uint32_t>(ms.count()), shape, problem);
                if (!picture) {
                    // It takes its turn all the same, so a run of a number
                    // of pictures ends.
                    ++seq;
                    ++unmade;
                    if (unmadeSaid.insert(problem).second) warn("picture not made: " + problem);
                    continue;
                }
                if (std::pair{picture->width, picture->height} != sent) {
                    sent = {picture->width, picture->height};
                    say("size: " + std::to_string(sent.first) + "x" + std::to_string(sent.second));
                }
                const auto answer = pictureWay.picture(picture->jpeg, seq, m);
                ++seq;
                ++posted;
                // Each answer's hint, or its absence, sizes the next picture.
                if (answer.status) maxEdge = answer.maxEdge;
                if (answer.status == 401) {
                    link.pictureRefused();
                    break;
                }
                if (answer.status == 200) {
                    ++taken;
                    link.sent(*picture);
                    if (failing) say("pictures: taken again");
                    failing.reset();
                    continue;
                }
                if (const std::string cause = pictureCause(answer); cause != failing) {
                    warn("pictures not taken: " + cause + (answer.unreached ? frameAdvice : std::string()));
                    failing = cause;
                }
            }
            picturesDone = true;
        });
    }
    if (sound) {
        threads.emplace_back([&] {
            // Known by its name to whoever watches the phone's timing.
            ::pthread_setname_np(::pthread_self(), soundThreadName);
            const auto random = PairingToken::random().bytes();
            const uint32_t session = uint32_t(random[0]) << 24 | uint32_t(random[1]) << 16 | uint32_t(random[2]) << 8 | random[3];
            MicPacketizer packetizer;
            uint32_t seq = 0;
            std::string problemSaid;
            // From the run's start, as the pictures' beats: however late
            // this thread begins, its sound keeps the pictures' time.
            auto next = start;
            // Buffers are stamped by the sample clock, as capture hardware
            // stamps them, however late this thread wakes.
            const double startMicros = static_cast<double>(
                std::chrono::duration_cast<std::chrono::microseconds>(next.time_since_epoch()).count());
            uint64_t samplesMade = 0;
            while (!finished()) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(10);
                const double micros = startMicros + static_cast<double>(samplesMade) * MicPacketizer::sampleMicros;
                samplesMade += SoundSource::samplesPerPiece;
                auto samples = sound->next();
                // The microphone keeps time while it does not send.
                if (!link.sendsSound()) {
                    packetizer.reset();
                    continue;
                }
                for (const MicChunk& chunk : packetizer.add(samples, micros, 0)) {
                    // A refusal comes back on every other piece at most:
                    // each cause is said once.
                    if (std::string problem = soundWay.sound(chunk, session, seq++, o.clocked);
                        !problem.empty() && problem != problemSaid) {
                        warn("sound not taken: " + problem + soundAdvice);
                        problemSaid = problem;
                    }
                    ++pieces;
                }
            }
        });
    }
    // The heartbeat: the computer's answers drive the link; a phone asks
    // about once a second.
    threads.emplace_back([&] {
        bool micAnnounced = false;
        std::optional<std::string> micRefused;  // the refusal last printed
        while (!finished()) {
            for (; cameraToggles > 0; --cameraToggles) link.toggleCamera();
            for (; micToggles > 0; --micToggles) link.toggleMic();
            link.heard(askWay.heartbeat(link.recordState()));
            if (auto m = link.takeMount()) {
                std::lock_guard g(mountLock);
                mount = *m;
                say("mount: " + *m);
            }
            // The computer hears when this phone's microphone starts and
            // stops sending, and again after it started anew.
            const bool sends = link.sendsSound();
            if (link.takeRestart()) micAnnounced = false;
            if (sound && sends != micAnnounced) {
                const std::string path = sends ? "/mic/on" : "/mic/off";
                if (const int status = askWay.post(path); status == 200) {
                    micAnnounced = sends;
                    micRefused.reset();
                } else if (const std::string refusal = path + " refused: " + answered(status);
                           status != 0 && refusal != micRefused) {
                    // No answer is the heartbeat's to tell; a refusal is this request's.
                    micRefused = refusal;
                    warn(refusal);
                }
            }
            for (int i = 0; i < 50 && !finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (micAnnounced && !link.forgotten() && !gaveUp) askWay.post("/mic/off");
    });
    for (std::thread& t : threads) t.join();
    if (link.forgotten()) return forgottenBy(state);
    const RunTally tally{posted, taken, unmade, pieces, link.everAnswered()};
    say(tally.summary());
    if (auto why = tally.failure()) return fail(*why);
    if (gaveUp)
        return fail("the computer stopped answering after " + std::to_string(posted + unmade) + " of " +
                    std::to_string(*o.frames) + " pictures");
    return 0;
}

int sendOverNetwork(const Options& o, const PhoneState& state, const std::string& statePath, const Media& media) {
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
    auto pictures = networkTransport(state), sound = networkTransport(state), asks = networkTransport(state);
    return send(o, state, statePath, media, *pictures, *sound, *asks);
}

int sendOverCable(const Options& o, const PhoneState& state, const std::string& statePath, const Media& media) {
    CableLink link({o.cablePort, state.phoneName, state.phoneID,
                    (std::filesystem::path(statePath).parent_path() / "cable-approvals.json").string(), o.approveCable});
    if (std::string error = link.start(); !error.empty()) return fail(error);
    if (!link.waitUp(o.seconds.value_or(600))) return fail("no computer came up on the cable");
    if (o.h264) say("format: jpeg (always over the cable)");
    auto way = cableTransport(link);
    return send(o, state, statePath, media, *way, *way, *way);
}

}  // namespace

std::string RunTally::summary() const {
    return "sent: " + std::to_string(posted) + " pictures (" + std::to_string(taken) + " taken), " +
           std::to_string(pieces) + " sound pieces" +
           (unmade ? "; " + std::to_string(unmade) + (unmade == 1 ? " picture" : " pictures") + " could not be made"
                   : std::string());
}

std::optional<std::string> RunTally::failure() const {
    if (posted == 0 && unmade > 0) return "nothing was sent: none of the pictures could be made";
    if (posted > 0 && taken == 0) return "nothing was taken: the computer took none of the pictures";
    if (!everAnswered && taken == 0) return "nothing was taken: the computer never answered";
    return std::nullopt;
}

int run(const Options& o, std::unique_ptr<PictureSource> pictures, std::unique_ptr<SoundSource> sound) {
    const Media media{std::move(pictures), std::move(sound)};
    const std::string statePath = o.statePath.empty() ? PhoneState::defaultPath() : o.statePath;
    LoadedPhoneState loaded = PhoneState::load(statePath);
    if (!loaded.state) return fail(loaded.error);
    PhoneState state = *loaded.state;
    if (o.name) state.phoneName = *o.name;
    if (o.cable) {
        // The phone id stays the same from run to run.
        if (std::string error = state.save(statePath); !error.empty()) return fail(error);
        return sendOverCable(o, state, statePath, media);
    }

    Target target;
    target.port = o.commandPort;
    bool dialsKept = false;  // the computer kept in the state file, at its kept address
    std::optional<std::string> code = o.code;
    if (!o.invite.empty() || !o.qr.empty()) {
        InviteScan scan;
        std::optional<InviteDial> dial;
        std::string words = std::string(ComputerWords::notAnInvite);
        if (!o.invite.empty()) {
            // A link pasted from a message often carries spaces or a line
            // break around it; a scanned code is trimmed the same way.
            const std::string link(text::trimWhiteSpace(o.invite));
            InviteReading r = InviteDial::read(link, InviteSource::link, invitePort(o, link));
            if (r.kind == InviteReading::Kind::invite) {
                dial = r.dial;
                target.port = invitePort(o, link);
            }
            if (r.kind == InviteReading::Kind::problem) words = r.words;
            if (r.kind == InviteReading::Kind::joinPhoneHost)
                words = "That invite is from a phone hosting Mirola; mirola-phone pairs only with computers.";
        } else {
            QRReading qr = readQRCodes(o.qr);
            if (!qr.error.empty()) return fail(qr.error);
            for (const std::string& t : qr.texts) {
                auto r = scan.read(t, InviteScan::Place::connect, std::nullopt, false, invitePort(o, t));
                if (r.kind == InviteScan::Reading::Kind::pairComputer) {
                    dial = r.dial;
                    target.port = invitePort(o, t);
                    break;
                }
                if (r.kind == InviteScan::Reading::Kind::problem) words = r.words;
            }
        }
        if (!dial) return fail(words + portHint(o));
        // A link-local address reaches the computer through this phone's own
        // network interface: the phone names it.
        dial = dial->dialing(InviteDial::lanInterface(ownInterfaces())).value_or(*dial);
        if (dial->asksFirst() && !o.yes) {
            // A link may come from anywhere: the user says yes first.
            if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO))
                return fail("pairing through a link needs a yes: run it on a terminal, or add --yes");
            std::printf("%s\n%s [y/N] ", ComputerWords::linkNote(dial->kind).c_str(),
                        ComputerWords::pairWith(dial->name).c_str());
            std::fflush(stdout);
            std::string answer;
            if (!std::getline(std::cin, answer) || (answer != "y" && answer != "Y" && answer != "yes"))
                return fail("not paired");
        }
        target.addresses = dial->addresses;
        target.dial = dial;
        if (!code) code = dial->code;
    } else if (o.find) {
        const auto wanted = o.findID ? o.findID : (state.token && !o.code ? std::optional(state.macID) : std::nullopt);
        std::vector<FoundComputer> hosts = answeringHosts(o, wanted);
        if (o.list) {
            for (const FoundComputer& h : hosts) {
                std::string addresses;
                for (const std::string& a : h.addresses) addresses += (addresses.empty() ? "" : ", ") + a;
                say("found: " + h.name + " id=" + h.id + " at " + addresses + " port " + std::to_string(h.port));
            }
            if (!o.code && o.pictures.empty() && o.sound.empty() && !o.followMount && !o.prove) return 0;
        }
        std::erase_if(hosts, [&](const FoundComputer& h) { return wanted && h.id != *wanted; });
        if (hosts.empty()) return fail("no Mirola computer answered" + (wanted ? " with id " + *wanted : std::string()));
        if (hosts.size() > 1 && !wanted) return fail("several computers answered; choose one with --find-id ID");
        const std::string at = hosts.front().answeredAt.value_or(hosts.front().addresses.front());
        auto address = MacAddress::fromResolved(at);
        if (!address) return fail("the found address cannot be dialled: " + at);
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
        target.port = o.commandPortGiven ? o.commandPort : state.commandPort;
        dialsKept = true;
    }

    if (code) {
        if (target.addresses.empty()) return fail("no computer to pair with: give --host, --invite, --qr or --find");
        if (int rc = pair(target, *code, o, state, statePath); rc != 0) return rc;
    } else if (state.token) {
        // Only the ports change in the file.
        PhoneState kept = *loaded.state;
        applyGivenPorts(o, dialsKept, kept);
        applyGivenPorts(o, dialsKept, state);
        if (kept.framePort != loaded.state->framePort || kept.audioPort != loaded.state->audioPort ||
            kept.commandPort != loaded.state->commandPort)
            if (std::string error = kept.save(statePath); !error.empty()) return fail("cannot keep the ports: " + error);
        // A paired phone found its computer again, perhaps at a new address.
        if (!target.addresses.empty()) {
            state.host = target.addresses.front().host;
            state.commandPort = target.port;
        }
    }
    if (o.prove || code) {
        const Proof proof = prove(state);
        if (proof == Proof::forgotten) return forgottenBy(state);
        if (proof == Proof::failed && o.prove)
            return fail("the computer at " + state.host + " did not prove it is the one paired with");
    }
    return sendOverNetwork(o, state, statePath, media);
}

}  // namespace mirola::phonetool
