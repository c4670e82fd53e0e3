#pragma once
// Descriptors that a started program must not inherit. Asio opens its
// sockets and accepts connections without SOCK_CLOEXEC, and some libraries
// make pipes without it; these helpers give every such descriptor the flag
// from the start, or right after a library call that made it.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <asio/error_code.hpp>

namespace mirola::net {

// Opens s (an Asio socket or acceptor) for protocol with SOCK_CLOEXEC.
template <class Socket, class Protocol>
void openCloseOnExec(Socket& s, const Protocol& protocol, asio::error_code& ec) {
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) {
        ec = asio::error_code(errno, asio::system_category());
        return;
    }
    s.assign(protocol, fd, ec);
    if (ec) ::close(fd);
}

// The process's open descriptors now.
std::set<int> openDescriptors();

// Marks close-on-exec every descriptor opened between its making and
// seal(): for library calls that open descriptors without the flag.
class CloseOnExecSweep {
public:
    CloseOnExecSweep() : before_(openDescriptors()) {}
    // The number of descriptors that lacked the flag.
    int seal() const;

private:
    std::set<int> before_;
};

}  // namespace mirola::net
