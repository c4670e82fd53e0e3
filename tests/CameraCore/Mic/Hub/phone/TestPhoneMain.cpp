// A stand-in for the phone companion's microphone sender, driven line by line
// so a test decides exactly when each datagram leaves:
//   "token HEX"   -> the pairing token to wrap datagrams with ("MRA1")
//   "send SEQ"    -> one datagram of 480 ramp samples, frames SEQ*480 on
//   "exit"        -> quits
// Each command is answered "ok" once done. The token comes over standard
// input, not the command line, so it never shows in the process list.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "CameraCore/Link/AudioPacket.h"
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
        if (line.rfind("token ", 0) == 0) {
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
