// A stand-in for the camera extension: runs until it is told to end. With
// STAND_IN_SOCKET set it serves there first, as the extension serves its
// camera bus, and leaves at once when it cannot.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main() {
    if (const char* path = std::getenv("STAND_IN_SOCKET"); path && *path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0) return 1;
    }
    for (;;) pause();
}
