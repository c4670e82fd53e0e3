/*
 * Reduces IP address texts to one comparable form. The two socket readers turn an endpoint into
 * text and normalise it, and the loopback test normalises its own input, so raw and already
 * normalised texts both work there.
 */
#include "Platform/Net/Address.h"

namespace mirola::net {

std::string normalize(std::string_view address) {
    // Without a '%', find gives npos and substr keeps the whole text.
    address = address.substr(0, address.find('%'));
    constexpr std::string_view mapped = "::ffff:";
    if (address.size() >= mapped.size()) {
        bool match = true;
        for (size_t i = 0; i < mapped.size() && match; ++i) {
            char c = address[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            match = c == mapped[i];
        }
        if (match) address.remove_prefix(mapped.size());
    }
    return std::string(address);
}

bool isLoopback(std::string_view address) {
    std::string n = normalize(address);
    return n == "127.0.0.1" || n == "::1";
}

std::string text(const asio::ip::address& address) { return address.to_string(); }

std::string remoteIP(const asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    return ec ? std::string() : normalize(text(endpoint.address()));
}

std::string localIP(const asio::ip::tcp::socket& socket) {
    asio::error_code ec;
    auto endpoint = socket.local_endpoint(ec);
    return ec ? std::string() : normalize(text(endpoint.address()));
}

}  // namespace mirola::net
