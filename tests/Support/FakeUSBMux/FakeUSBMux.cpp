/*
 * Plays the usbmux daemon on a Unix socket: it reads length-prefixed property lists, answers
 * Listen, Connect and ListDevices, and can join a client to a TCP port on this machine. One thread
 * accepts clients, and each client is served by a thread of its own that closes its descriptor at
 * the end. Tests steer it from outside by attaching and detaching devices, forcing results and
 * shutting links down. The device table, descriptor lists and recorded dials are shared under
 * mutex_, and changed_ is notified when a listener, dial or tunnel appears. Threads block in
 * read() or accept4(), so shutdown has to wake them before joining.
 */
#include "tests/Support/FakeUSBMux/FakeUSBMux.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mirola::testing {

namespace {

// Lowest byte first on any host: 0x01020304 goes out as 04 03 02 01.
void putLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t getLE32(const uint8_t* p) {
    // Each byte is widened to uint32_t before the shift; left as int, a top byte of 0x80 or more
    // would be shifted into the sign bit.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// A stream read may return less than asked, so it loops until n bytes are in. End of stream and
// errors both give false, with part of the buffer possibly filled; n of 0 succeeds without a read.
bool readAll(int fd, uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, out + done, n - done);
        if (r > 0) {
            done += size_t(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

bool writeAll(int fd, const uint8_t* p, size_t n) {
    size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return. Without it SIGPIPE
        // would end the whole test process.
        ssize_t w = ::send(fd, p + done, n - done, MSG_NOSIGNAL);
        if (w > 0) {
            done += size_t(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Works one character at a time, so the "&" of an entity it has just added is not escaped again.
// Quotes stay as they are, since the results are used as element text and not in attributes.
std::string escapeXML(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

// `inner` goes in as it stands, so callers must have escaped any free text in it.
std::string dictXML(const std::string& inner) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" +
           inner + "</dict>\n</plist>\n";
}

std::optional<uint64_t> uintAt(plist_t dict, const char* key) {
    // The node still belongs to the dictionary and must not be freed here. A missing key and a
    // value of another type both give none.
    plist_t n = plist_dict_get_item(dict, key);
    if (!n || plist_get_node_type(n) != PLIST_UINT) return std::nullopt;
    uint64_t v = 0;
    plist_get_uint_val(n, &v);
    return v;
}

std::optional<std::string> stringAt(plist_t dict, const char* key) {
    plist_t n = plist_dict_get_item(dict, key);
    if (!n || plist_get_node_type(n) != PLIST_STRING) return std::nullopt;
    char* s = nullptr;
    // libplist hands back an allocated copy, so it is freed once it has been moved into a
    // std::string.
    plist_get_string_val(n, &s);
    std::string out = s ? s : "";
    free(s);
    return out;
}

// Gives a connected descriptor that the caller must close, or -1.
int dialLoopback(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// The length counts the 16 header bytes too, so a body of 20 bytes is announced as 36. Passing
// `length` overrides that number alone and leaves the body as it is, which lets a test announce a
// size that does not match.
std::vector<uint8_t> FakeUSBMux::packet(const std::string& xmlBody, uint32_t tag, uint32_t version, uint32_t type,
                                        std::optional<uint32_t> length) {
    std::vector<uint8_t> out;
    putLE32(out, length.value_or(static_cast<uint32_t>(16 + xmlBody.size())));
    putLE32(out, version);
    putLE32(out, type);
    putLE32(out, tag);
    out.insert(out.end(), xmlBody.begin(), xmlBody.end());
    return out;
}

std::string FakeUSBMux::resultXML(int64_t number) {
    return dictXML("<key>MessageType</key><string>Result</string>\n<key>Number</key><integer>" +
                   std::to_string(number) + "</integer>\n");
}

// The id appears twice, at the top level and inside Properties. The type and serial are escaped
// because a test may pass any text.
std::string FakeUSBMux::attachedXML(int64_t id, const std::string& connectionType, const std::string& serial) {
    return dictXML("<key>DeviceID</key><integer>" + std::to_string(id) +
                   "</integer>\n<key>MessageType</key><string>Attached</string>\n<key>Properties</key><dict>"
                   "<key>ConnectionType</key><string>" +
                   escapeXML(connectionType) + "</string><key>DeviceID</key><integer>" + std::to_string(id) +
                   "</integer><key>ProductID</key><integer>4776</integer><key>SerialNumber</key><string>" +
                   escapeXML(serial) + "</string></dict>\n");
}

std::string FakeUSBMux::detachedXML(int64_t id) {
    return dictXML("<key>DeviceID</key><integer>" + std::to_string(id) +
                   "</integer>\n<key>MessageType</key><string>Detached</string>\n");
}

FakeUSBMux::FakeUSBMux(std::string path) : path_(std::move(path)) {
    sockaddr_un a{};
    // The extra byte is the closing NUL: zeroing `a` has already put it there, as long as the path
    // leaves room. A longer path returns before anything is opened or any thread starts.
    if (path_.size() + 1 > sizeof a.sun_path) return;
    ::unlink(path_.c_str());
    // The old socket file has to be gone by now, as bind() fails on a path that exists.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path_.data(), path_.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return;
    }
    // Set before the thread starts, because acceptLoop() reads it at once.
    listenFd_ = fd;
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeUSBMux::~FakeUSBMux() {
    // The flag comes first, so a client accepted during the teardown is turned away or found in
    // fds_ by the loop below.
    stopping_ = true;
    if (listenFd_ >= 0) ::shutdown(listenFd_, SHUT_RDWR);
    {
        // Shut down but not closed: this wakes the threads blocked on these sockets, and each of
        // them then closes its own through untrack().
        std::lock_guard lock(mutex_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    // Only the accept thread adds to threads_, so once it has ended the list is complete and can
    // be taken.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> threads;
    {
        // Taken out under the lock but joined without it, because the serving threads need mutex_
        // in untrack() before they can finish.
        std::lock_guard lock(mutex_);
        threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    if (listenFd_ >= 0) ::close(listenFd_);
    ::unlink(path_.c_str());
}

void FakeUSBMux::track(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
}

void FakeUSBMux::untrack(int fd) {
    {
        // Removing and closing happen under one lock. Otherwise another thread could shut down or
        // write to this number after the system had given it to a new socket.
        std::lock_guard lock(mutex_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), fd), listeners_.end());
        ::close(fd);
    }
    changed_.notify_all();
}

void FakeUSBMux::acceptLoop() {
    while (!stopping_) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard lock(mutex_);
        // Checked again under the lock: the destructor sets stopping_ and then walks fds_ under
        // the same lock, so a new client is either refused here or already listed when that walk
        // comes.
        if (stopping_) {
            ::close(fd);
            return;
        }
        // Listed before its thread starts, so a shutdown can reach it from the beginning. The
        // thread object stays in threads_ until the destructor joins it.
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeUSBMux::serve(int fd) {
    for (;;) {
        uint8_t header[16];
        if (!readAll(fd, header, sizeof header)) break;
        const uint32_t total = getLE32(header);
        // A total below 16 would wrap around in the subtraction that follows and ask for a huge
        // body; the upper bound of 1 MiB limits what one header can make it allocate.
        if (total < 16 || total > (1u << 20)) break;
        std::string body(total - 16, '\0');
        if (!readAll(fd, reinterpret_cast<uint8_t*>(body.data()), body.size())) break;
        const uint32_t tag = getLE32(header + 12);
        // The offsets follow packet(): length at 0, version at 4, type at 8, tag at 12. Any other
        // version or type ends the link without a reply.
        if (getLE32(header + 4) != 1 || getLE32(header + 8) != 8) break;

        plist_t root = nullptr;
        plist_from_xml(body.data(), static_cast<uint32_t>(body.size()), &root);
        if (!root || plist_get_node_type(root) != PLIST_DICT) {
            if (root) plist_free(root);
            break;
        }
        // Everything needed is copied out before plist_free(). A missing MessageType becomes an
        // empty string and gets the refusal at the end of the loop.
        const std::string type = stringAt(root, "MessageType").value_or("");
        const auto deviceID = uintAt(root, "DeviceID");
        const auto portNumber = uintAt(root, "PortNumber");
        const bool clientKeys = stringAt(root, "ProgName").has_value() &&
                                stringAt(root, "ClientVersionString").has_value() &&
                                uintAt(root, "kLibUSBMuxVersion").has_value();
        plist_free(root);
        if (!clientKeys) break;  // the real daemon wants to know who asks

        if (type == "Listen") {
            ++listens_;
            std::vector<std::vector<uint8_t>> out;
            {
                std::lock_guard lock(mutex_);
                // The reply repeats the request's tag and goes first; the devices already attached
                // follow as events without it.
                out.push_back(packet(resultXML(listenResult_), tag));
                for (const auto& [id, d] : devices_) out.push_back(packet(attachedXML(id, d.connectionType, d.serial)));
                // Registered under the lock, so no announcement falls between.
                bool good = true;
                // Stops writing at the first failure, and a client that could not be reached is
                // never registered.
                for (const auto& p : out) good = good && writeAll(fd, p.data(), p.size());
                if (good) listeners_.push_back(fd);
            }
            changed_.notify_all();
            // Keep the link open until the client or the test ends it.
            uint8_t sink[256];
            // Whatever the client sends is thrown away. The loop ends when the client closes, or
            // when dropListeners() or the destructor shuts the socket down.
            while (::read(fd, sink, sizeof sink) > 0) {
            }
            break;
        }
        if (type == "Connect") {
            std::optional<Device> device;
            {
                std::lock_guard lock(mutex_);
                // Recorded before the outcome is decided, so silent and refused dials count as
                // well. The port is kept as the client sent it, and a missing id or port is stored
                // as 0.
                dials_.push_back({static_cast<int64_t>(deviceID.value_or(0)), portNumber.value_or(0), tag});
                if (deviceID) {
                    auto it = devices_.find(static_cast<int64_t>(*deviceID));
                    // A copy, because detach() may erase the entry as soon as the lock is
                    // released.
                    if (it != devices_.end()) device = it->second;
                }
            }
            changed_.notify_all();
            if (connectMode_ == ConnectMode::silent) {
                uint8_t sink[256];
                while (::read(fd, sink, sizeof sink) > 0) {
                }
                break;
            }
            if (noise_) {
                // Sent ahead of the reply, so a client that takes the first packet for its answer
                // fails.
                auto p = packet(attachedXML(99, "Network", "noise"));
                writeAll(fd, p.data(), p.size());
            }
            std::optional<int64_t> forced;
            {
                std::lock_guard lock(mutex_);
                forced = connectResult_;
            }
            // Clients send the port with its two bytes swapped, and this swaps them back: port
            // 5000 is 0x1388, arrives as 0x8813 (34835) and becomes 5000 again.
            const uint16_t wanted = static_cast<uint16_t>(((portNumber.value_or(0) & 0xFF) << 8) |
                                                          ((portNumber.value_or(0) >> 8) & 0xFF));
            int phone = -1;
            // A forced result skips the dial. The range check matters because the swap drops
            // higher bits, so 0x18813 would otherwise pass for 5000.
            if (!forced && device && portNumber && *portNumber <= 0xFFFF && wanted == device->cablePort) {
                phone = dialLoopback(device->tunnelTo);
            }
            // An unknown device, a wrong port and a failed dial all answer 3; 0 needs an open
            // connection to the phone's side, unless it is forced.
            const int64_t number = forced ? *forced : (phone >= 0 ? 0 : 3);
            auto reply = packet(resultXML(number), tag);
            const bool sent = writeAll(fd, reply.data(), reply.size());
            // A forced 0 reports success with nothing behind it, so the link ends right after the
            // reply. A phone connection that was opened is closed here, since tunnel() has not
            // taken it over.
            if (number != 0 || phone < 0 || !sent) {
                if (phone >= 0) ::close(phone);
                break;
            }
            tunnel(fd, phone);
            break;
        }
        // ListDevices and anything else: an empty list or a refusal.
        auto reply = packet(type == "ListDevices" ? dictXML("<key>DeviceList</key><array/>\n") : resultXML(1), tag);
        // The only requests that come round for another on the same link; Listen and Connect use
        // theirs up.
        if (!writeAll(fd, reply.data(), reply.size())) break;
    }
    // Every way out of the loop ends here, the one place where this thread closes the client.
    untrack(fd);
}

void FakeUSBMux::tunnel(int client, int phone) {
    {
        std::lock_guard lock(mutex_);
        // The client is already in fds_; the phone's end joins it so that the destructor can shut
        // it down too.
        fds_.push_back(phone);
        tunnels_.push_back({client, phone});
    }
    changed_.notify_all();
    std::vector<uint8_t> buffer(65536);
    pollfd fds[2] = {{client, POLLIN, 0}, {phone, POLLIN, 0}};
    bool open = true;
    while (open && !stopping_) {
        // The 200 ms limit lets the loop notice stopping_ even when no bytes move, for instance if
        // the phone's end was listed after the destructor had walked fds_.
        if (::poll(fds, 2, 200) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2 && open; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            // End of stream or an error on either side ends both directions; there is no
            // half-closed state. An interrupted read is left for the next poll().
            if (n <= 0 && !(n < 0 && errno == EINTR)) {
                open = false;
                break;
            }
            if (n > 0 && !writeAll(fds[1 - i].fd, buffer.data(), size_t(n))) open = false;
        }
    }
    {
        std::lock_guard lock(mutex_);
        // The pair is removed before the phone's descriptor is closed, so dropTunnels() cannot hit
        // a number that has since been reused.
        tunnels_.erase(std::remove(tunnels_.begin(), tunnels_.end(), std::make_pair(client, phone)), tunnels_.end());
    }
    untrack(phone);
}

void FakeUSBMux::attach(int64_t id, uint16_t tunnelTo, std::string connectionType, std::string serial,
                        uint16_t cablePort) {
    std::vector<uint8_t> p;
    {
        std::lock_guard lock(mutex_);
        // Attaching an id that is already there replaces its entry. Tunnels opened before keep
        // their old target, as each Connect works on its own copy.
        devices_[id] = Device{tunnelTo, cablePort, connectionType, serial};
        p = packet(attachedXML(id, connectionType, serial));
    }
    broadcast(p);
}

void FakeUSBMux::detach(int64_t id) {
    {
        std::lock_guard lock(mutex_);
        devices_.erase(id);
    }
    // Announced even when the id was not attached. Open tunnels stay up; dropTunnels() is what
    // cuts those.
    broadcast(packet(detachedXML(id)));
}

// The bytes go out as they are, with no header added, so a test can send broken or partial
// packets.
void FakeUSBMux::sendToListeners(const std::vector<uint8_t>& bytes) { broadcast(bytes); }

void FakeUSBMux::broadcast(const std::vector<uint8_t>& bytes) {
    std::lock_guard lock(mutex_);
    // Writing under the lock keeps packets from different threads whole. A failed write is
    // ignored, because the listener's own thread removes it once its read ends.
    for (int fd : listeners_) writeAll(fd, bytes.data(), bytes.size());
}

void FakeUSBMux::dropListeners() {
    std::lock_guard lock(mutex_);
    // The descriptors stay listed until their threads wake and untrack them, so openListeners()
    // may count them a little longer.
    for (int fd : listeners_) ::shutdown(fd, SHUT_RDWR);
}

void FakeUSBMux::dropTunnels() {
    std::lock_guard lock(mutex_);
    for (auto [client, phone] : tunnels_) {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(phone, SHUT_RDWR);
    }
}

void FakeUSBMux::setConnectResult(std::optional<int64_t> number) {
    std::lock_guard lock(mutex_);
    // An empty value goes back to deciding by device and port. It applies to dials that have not
    // yet read it.
    connectResult_ = number;
}

std::vector<FakeUSBMux::Dial> FakeUSBMux::dials() const {
    std::lock_guard lock(mutex_);
    return dials_;
}

size_t FakeUSBMux::openTunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_.size();
}

size_t FakeUSBMux::openListeners() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

}  // namespace mirola::testing
