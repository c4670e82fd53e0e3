// A stand-in for the phone companion's microphone sender, driven line by line
// so a test decides exactly when each datagram leaves:
//   "paired STATUS BODY" -> reads the Mac's answer to its pairing request and
//                     keeps the token it carries
//   "token HEX"   -> wraps datagrams with this token instead (an unpaired phone)
//   "send SEQ"    -> one datagram of 480 ramp samples, frames SEQ*480 on
//   "exit"        -> quits
// Each command is answered "ok" once done. The token comes over standard
// input, not the command line, so it never shows in the process list.
//   "pairhead CODE" -> answers the head of its pairing request, line breaks as "|"
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Link/AudioPacket.h"
#include "CameraCore/Link/PairReply.h"
#include "CameraCore/Link/PairingWire.h"
#include "Platform/Net/UdpSocket.h"
#include "tests/MicPlugin/RampSignal.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: mic_test_phone PORT\n");
        return 2;
    }
    const auto port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
    auto socket = mirola::net::UdpSocket::open({0, true, 0, 0}).socket;
    if (!socket) return 1;
    std::optional<mirola::PairingToken> token;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("pairhead ", 0) == 0) {
            std::printf("POST /pair HTTP/1.1|%s: %s|%s: test-phone|%s: Test%%20Phone||\n",
                        std::string(mirola::PairingWire::codeHeader).c_str(), line.substr(9).c_str(),
                        std::string(mirola::PairingWire::phoneIDHeader).c_str(),
                        std::string(mirola::PairingWire::phoneNameHeader).c_str());
        } else if (line.rfind("paired ", 0) == 0) {
            char* rest = nullptr;
            const long status = std::strtol(line.c_str() + 7, &rest, 10);
            auto reply = mirola::PairReply::read(static_cast<int>(status), rest && *rest == ' ' ? rest + 1 : "");
            token = reply ? reply->token : std::nullopt;
            std::printf(token ? "ok\n" : "not paired\n");
        } else if (line.rfind("token ", 0) == 0) {
            token = mirola::PairingToken::fromHex(line.substr(6));
            std::printf(token ? "ok\n" : "bad token\n");
        } else if (line.rfind("send ", 0) == 0 && token) {
            const auto seq = static_cast<uint32_t>(std::strtoul(line.c_str() + 5, nullptr, 10));
            std::vector<uint8_t> body;
            for (uint32_t v : {1u, seq}) {
                for (int shift = 24; shift >= 0; shift -= 8) body.push_back(static_cast<uint8_t>(v >> shift));
            }
            for (uint64_t k = uint64_t{seq} * 480; k < uint64_t{seq + 1} * 480; ++k) {
                auto s = static_cast<uint16_t>(mirola::test::rampValue(k));
                body.push_back(static_cast<uint8_t>(s));
                body.push_back(static_cast<uint8_t>(s >> 8));
            }
            auto datagram = mirola::AudioPacket::seal(body, *token);
            int error = socket->sendTo(datagram, "127.0.0.1", port);
            if (error == 0) {
                std::printf("ok\n");
            } else {
                std::printf("error %d\n", error);
            }
        } else if (line == "exit") {
            break;
        } else {
            std::printf("? %s\n", line.c_str());
        }
        std::fflush(stdout);
    }
    return 0;
}
