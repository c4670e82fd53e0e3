#pragma once
// Address texts as the servers compare them: the zone ("%en0") cut off and an
// IPv4-mapped prefix ("::ffff:") dropped, so one phone reads the same whether
// it reached an IPv4 or a dual-stack socket.
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace mirola::net {

// Cuts before the first "%", then drops a leading "::ffff:" (any case).
std::string normalize(std::string_view address);

// The loopback test of an address text: after normalize, exactly "127.0.0.1"
// or "::1". Other 127.x addresses and other spellings of ::1 do not count,
// so nothing but the two forms the system itself uses is trusted as local.
bool isLoopback(std::string_view address);

// The usual text form of an address (an IPv6 scope as "%" and the interface).
std::string text(const asio::ip::address& address);

// Normalised remote and local address of a connected socket; empty when the
// socket has none (closed, not connected).
std::string remoteIP(const asio::ip::tcp::socket& socket);
std::string localIP(const asio::ip::tcp::socket& socket);

}  // namespace mirola::net
