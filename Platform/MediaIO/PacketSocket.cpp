/*
 * Wraps Unix sequenced-packet sockets so that a message, with at most one file descriptor beside
 * it, arrives whole or not at all. One side opens its end with listenAt and the other with
 * connectTo, both of which build the address through fillAddress; send and receive then work on
 * the connected sockets. They pass MSG_DONTWAIT themselves, so they don't block even on the
 * blocking socket connectTo returns. No state is shared between calls except a receive buffer per
 * thread.
 */
#include "Platform/MediaIO/PacketSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace mirola::mediaio::packet {

namespace {

// Fails with ENAMETOOLONG for an empty path too, since an empty name would not be a file system
// address. The length must stay below the array size to leave room for the final zero, which the
// memset has already put there.
bool fillAddress(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
    const std::string& s = path.native();
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (s.empty() || s.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(addr.sun_path, s.data(), s.size());
    // Counts the family field, the path and its final zero: with the 2-byte family field of Linux,
    // "/run/a" gives 2 + 6 + 1 = 9.
    len = socklen_t(offsetof(sockaddr_un, sun_path) + s.size() + 1);
    return true;
}

// The kernel has already installed these descriptors in this process, so dropping a packet without
// closing them would leak them. The count comes from the length of each control message, less its
// aligned header.
void closeFds(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
}

}  // namespace

Result send(int socket, std::span<const uint8_t> bytes, int fd) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // CMSG_FIRSTHDR reads this array as a cmsghdr, hence the alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    if (fd >= 0) {
        std::memset(control, 0, sizeof control);
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    }
    for (;;) {
        // MSG_NOSIGNAL turns a vanished peer into an EPIPE error, reported as failed, instead of a
        // SIGPIPE that could end the process. A sequenced packet is not sent in part, so any
        // result from 0 up means the whole of it went.
        const ssize_t n = ::sendmsg(socket, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) return Result::sent;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::wouldBlock;
        return Result::failed;
    }
}

Received receive(int socket, size_t maxBytes) {
    // Read into a buffer the thread keeps: most packets are a few dozen
    // bytes, and a fresh one of the largest size, cleared for every read
    // (the last one only to hear "nothing more"), touched 64 KiB each time.
    thread_local std::vector<uint8_t> buffer;
    if (buffer.size() < maxBytes + 1) buffer.resize(maxBytes + 1);
    for (;;) {
        Received out;
        // One byte more than allowed exposes a packet that is just too long. With maxBytes 100, a
        // packet of 101 bytes gives n = 101 without MSG_TRUNC, while one of 200 fills the 101
        // bytes and sets the flag.
        iovec iov{buffer.data(), maxBytes + 1};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        // Room for four descriptors although one is the limit, so that a few extra ones can be
        // counted and closed; more than fit set MSG_CTRUNC.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(socket, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0) {
            if (errno == EINTR) continue;
            out.kind = (errno == EAGAIN || errno == EWOULDBLOCK) ? Received::Kind::wouldBlock
                                                                 : Received::Kind::failed;
            return out;
        }
        // Zero bytes with control data is still a packet, one that carries only a descriptor.
        if (n == 0 && msg.msg_controllen == 0) {
            out.kind = Received::Kind::closed;
            return out;
        }
        int fds = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                fds += int((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
            }
        }
        if (size_t(n) > maxBytes || (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || fds > 1) {
            closeFds(msg);
            continue;
        }
        if (fds == 1) {
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            while (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) c = CMSG_NXTHDR(&msg, c);
            // From here the descriptor belongs to the caller, who has to close it.
            std::memcpy(&out.fd, CMSG_DATA(c), sizeof out.fd);
        }
        out.bytes.assign(buffer.begin(), buffer.begin() + n);
        out.kind = Received::Kind::packet;
        return out;
    }
}

int listenAt(const std::filesystem::path& path) {
    sockaddr_un addr;
    socklen_t len;
    if (!fillAddress(path, addr, len)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // Keeps the errno of the failed step, which close could overwrite.
    auto fail = [fd] {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    };
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    if (rc != 0 && errno == EADDRINUSE) {
        struct stat st {};
        // The name is taken; whether a server still answers there decides if the file may be
        // replaced. The probe changes errno, so both refusals below set EADDRINUSE again.
        const int probe = connectTo(path);
        if (probe >= 0) {
            ::close(probe);
            errno = EADDRINUSE;
            return fail();
        }
        // Only a socket file is ever removed, never whatever else sits there.
        if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            ::unlink(path.c_str());
            rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
        } else {
            errno = EADDRINUSE;
        }
    }
    if (rc != 0) return fail();
    // Owner only. The folder (the per-user runtime directory) is private
    // already, so the moment before this chmod exposes nothing.
    if (::chmod(path.c_str(), 0600) != 0) return fail();
    if (::listen(fd, 64) != 0) return fail();
    return fd;
}

int connectTo(const std::filesystem::path& path) {
    sockaddr_un addr;
    socklen_t len;
    if (!fillAddress(path, addr, len)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        const int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// The kernel recorded these credentials when the connection was made, so they don't follow later
// changes in the peer process.
std::optional<PeerCredentials> peerCredentials(int socket) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return PeerCredentials{cred.pid, cred.uid};
}

}  // namespace mirola::mediaio::packet
