#pragma once
// Wire constants the Mac's servers and the phones share.
#include <cstdint>
#include <string_view>

namespace mirola::PairingWire {

inline constexpr std::string_view serviceType = "_mirola._tcp";
inline constexpr std::string_view macIDKey = "id";
inline constexpr uint16_t commandPort = 8793;
inline constexpr uint16_t framePort = 8794;
inline constexpr uint16_t audioPort = 8796;
inline constexpr std::string_view tokenHeader = "X-Mirola-Token";
inline constexpr std::string_view codeHeader = "X-Mirola-Code";
inline constexpr std::string_view phoneIDHeader = "X-Mirola-Phone-Id";
inline constexpr std::string_view phoneNameHeader = "X-Mirola-Phone-Name";
inline constexpr std::string_view nonceHeader = "X-Mirola-Nonce";
inline constexpr std::string_view cableHeader = "X-Mirola-Cable";
inline constexpr std::string_view deviceHeader = "X-Mirola-Device";
inline constexpr std::string_view keepAliveHeader = "X-Mirola-Keep-Alive";
inline constexpr std::string_view vantryField = "vantry";
inline constexpr std::string_view provePath = "/prove";
inline constexpr double talkingWindow = 6.0;

// Exactly "127.0.0.1" or "::1", after dropping a "%zone" and a "::ffff:"
// prefix (any case). Other 127/8 addresses and other spellings of ::1 are not
// loopback. Being loopback earns no trust by itself; see BridgePorts.
bool isLoopback(std::string_view address);

}  // namespace mirola::PairingWire
