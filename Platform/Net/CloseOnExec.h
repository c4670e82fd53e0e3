#pragma once
// Descriptors that a started program must not inherit. Asio opens its
// sockets and accepts connections without SOCK_CLOEXEC, and some libraries
// make pipes without it; these helpers give every such descriptor the flag
// from the start, or right after a library call that made it.
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <map>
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
// seal(): for library calls that open descriptors without the flag. Only
// what already lacked the flag before (what the app was started with) is
// left as it was, known by its file and not by its number alone: another
// thread may close a descriptor meanwhile and the library's call take its
// number.
class CloseOnExecSweep {
public:
    CloseOnExecSweep();
    // The number of descriptors that lacked the flag.
    int seal() const;

private:
    // A descriptor's file, as fstat tells it.
    struct File {
        dev_t device;
        ino_t inode;
        bool operator==(const File&) const = default;
    };
    // Whether fd is open without the flag, and its file then.
    static bool lacksFlag(int fd, File& file);
    std::map<int, File> inheritable_;
};

}  // namespace mirola::net
