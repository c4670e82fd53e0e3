#pragma once
// A message bus that takes connections and never answers, as a hung
// dbus-daemon does: the kernel queues each connection on the listening
// socket and nobody reads what comes. Point DBUS_SYSTEM_BUS_ADDRESS at
// address(); any user may connect.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace mirola::test {

class HungBus {
public:
    HungBus() {
        namespace fs = std::filesystem;
        char tmpl[] = "/tmp/mirola-hungbus-XXXXXX";
        if (!::mkdtemp(tmpl)) return;
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dir_ / "bus").string();
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 128) == 0) {
            fs::permissions(path, fs::perms::all);
            address_ = "unix:path=" + path;
        }
    }
    ~HungBus() {
        if (fd_ >= 0) ::close(fd_);
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    HungBus(const HungBus&) = delete;
    HungBus& operator=(const HungBus&) = delete;

    // Empty when the socket could not be made.
    const std::string& address() const { return address_; }

private:
    std::filesystem::path dir_;
    int fd_ = -1;
    std::string address_;
};

}  // namespace mirola::test
