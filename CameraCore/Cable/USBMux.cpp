/*
 * Keeps one link to the usbmuxd daemon for news of phones and opens a separate socket for each
 * dial. On the listen link, bytes arrive from the stream on the client's queue, the decoder cuts
 * them into messages, and received() turns those into the known-device map and the attached and
 * detached handlers. When that link cannot be opened or is lost, the client tries again on a
 * timer, or waits on a folder watch while the socket does not exist. A dial runs blocking on its
 * own queue and posts its outcome back to the client's queue. The client's state has no lock:
 * start() and stop() hop onto the queue, and the link, timer and watch callbacks are set up with
 * it.
 */
#include "CameraCore/Cable/USBMux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <plist/plist.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "CameraCore/Cable/USBSocketStream.h"

namespace mirola {

namespace {

// Builds the value byte by byte, so neither the host's byte order nor the pointer's alignment
// matters. The bytes 10 01 00 00 (hex) give 0x110, or 272. The caller must provide four readable
// bytes.
uint32_t readLE32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void appendLE32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Owns one plist node tree.
struct PlistTree {
    plist_t node = nullptr;
    PlistTree() = default;
    explicit PlistTree(plist_t n) : node(n) {}
    ~PlistTree() {
        if (node) plist_free(node);
    }
    // A copy would free the same tree twice, so the owner can be neither copied nor assigned.
    PlistTree(const PlistTree&) = delete;
    PlistTree& operator=(const PlistTree&) = delete;
};

// A missing key arrives here as a null node and gives no value, just like a node of another type.
// The text is copied out, since the pointer belongs to the node and ends with its tree. The
// explicit length keeps any zero bytes inside the text.
std::optional<std::string> textOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
    uint64_t length = 0;
    const char* p = plist_get_string_ptr(node, &length);
    if (!p) return std::string();
    return std::string(p, static_cast<size_t>(length));
}

std::optional<int64_t> integerOf(plist_t node) {
    if (!node || plist_get_node_type(node) != PLIST_UINT) return std::nullopt;
    uint64_t v = 0;
    plist_get_uint_val(node, &v);
    // The cast keeps the 64 bits, so a value of 2^64-1 reads as -1. The codec's connect() casts a
    // device ID back the same way.
    return static_cast<int64_t>(v);
}

std::optional<std::string> textAt(plist_t dict, const char* key) { return textOf(plist_dict_get_item(dict, key)); }
std::optional<int64_t> integerAt(plist_t dict, const char* key) { return integerOf(plist_dict_get_item(dict, key)); }

// A device read from its dictionary; none without an integer "DeviceID".
std::optional<USBMuxDevice> deviceFrom(plist_t dict) {
    auto id = integerAt(dict, "DeviceID");
    if (!id) return std::nullopt;
    USBMuxDevice device;
    device.id = *id;
    // Missing properties do not reject the device. Its connection type then stays empty, isUSB()
    // is false, and received() passes over it.
    plist_t props = plist_dict_get_item(dict, "Properties");
    if (props && plist_get_node_type(props) == PLIST_DICT) {
        device.connectionType = textAt(props, "ConnectionType").value_or("");
        // "UDID" is read only when "SerialNumber" is absent or not text; a serial that is present
        // but empty is kept as it is.
        if (auto serial = textAt(props, "SerialNumber")) {
            device.serial = *serial;
        } else {
            device.serial = textAt(props, "UDID").value_or("");
        }
        device.productID = integerAt(props, "ProductID");
    }
    return device;
}

}  // namespace

// ---------------------------------------------------------------- codec

namespace USBMuxCodec {

// The fields come by value because the three client keys are written into them, replacing any the
// caller set under the same names.
std::vector<uint8_t> packet(Fields fields, uint32_t tag) {
    fields["ClientVersionString"] = std::string(clientName);
    fields["ProgName"] = std::string(clientName);
    fields["kLibUSBMuxVersion"] = libVersion;

    std::vector<uint8_t> body;
    {
        PlistTree dict(plist_new_dict());
        for (const auto& [key, value] : fields) {
            plist_t item = std::holds_alternative<std::string>(value)
                               ? plist_new_string(std::get<std::string>(value).c_str())
                               : plist_new_uint(std::get<uint64_t>(value));
            // The dictionary takes ownership of the item, so freeing the tree frees it too and it
            // must not be freed here.
            plist_dict_set_item(dict.node, key.c_str(), item);
        }
        char* xml = nullptr;
        uint32_t length = 0;
        plist_to_xml(dict.node, &xml, &length);
        if (xml) {
            // The XML is copied out because libplist allocated it and its own function has to
            // release it.
            body.assign(xml, xml + length);
            plist_to_xml_free(xml);
        }
    }
    std::vector<uint8_t> out;
    out.reserve(headerBytes + body.size());
    // The length counts the header as well: a 400-byte body is announced as 416. bodyLength()
    // takes the same 16 off again when reading.
    appendLE32(out, static_cast<uint32_t>(headerBytes + body.size()));
    appendLE32(out, version);
    appendLE32(out, plistType);
    appendLE32(out, tag);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::vector<uint8_t> listen(uint32_t tag) { return packet({{"MessageType", std::string("Listen")}}, tag); }

// The port travels as an ordinary integer whose two low bytes are swapped. Port 2345 is 0x0929, so
// "PortNumber" carries 0x2909, or 10505.
std::vector<uint8_t> connect(int64_t deviceID, uint16_t port, uint32_t tag) {
    return packet({{"MessageType", std::string("Connect")},
                   {"DeviceID", static_cast<uint64_t>(deviceID)},
                   {"PortNumber", static_cast<uint64_t>(networkOrder(port))}},
                  tag);
}

std::vector<uint8_t> listDevices(uint32_t tag) { return packet({{"MessageType", std::string("ListDevices")}}, tag); }

}  // namespace USBMuxCodec

// ---------------------------------------------------------------- decoder

USBMuxResult<size_t> USBMuxDecoder::bodyLength(std::span<const uint8_t> header) {
    if (header.size() < USBMuxCodec::headerBytes) return USBMuxResult<size_t>::fail(USBMuxError::badPacket());
    const uint32_t total = readLE32(header.data());
    const uint32_t version = readLE32(header.data() + 4);
    const uint32_t type = readLE32(header.data() + 8);
    // The lower bound has to hold before the subtraction below, or a total of 10 would wrap round
    // to a huge body length. The upper bound limits what readExactly() allocates and how long
    // append() waits for one packet. A total of exactly 16 passes with an empty body, which
    // message() then rejects.
    if (total < USBMuxCodec::headerBytes || total > USBMuxCodec::maxPacketBytes || version != USBMuxCodec::version ||
        type != USBMuxCodec::plistType) {
        return USBMuxResult<size_t>::fail(USBMuxError::badPacket());
    }
    return USBMuxResult<size_t>::ok(total - USBMuxCodec::headerBytes);
}

USBMuxResult<USBMuxMessage> USBMuxDecoder::message(std::span<const uint8_t> body) {
    using R = USBMuxResult<USBMuxMessage>;
    if (body.empty() || body.size() > USBMuxCodec::maxPacketBytes) return R::fail(USBMuxError::badPacket());
    PlistTree root;
    // The parser leaves the node null when it cannot read the body, so the next line covers both
    // unreadable input and a root of the wrong kind.
    plist_from_memory(reinterpret_cast<const char*>(body.data()), static_cast<uint32_t>(body.size()), &root.node);
    if (!root.node || plist_get_node_type(root.node) != PLIST_DICT) return R::fail(USBMuxError::badPacket());

    // The list is looked for before "MessageType", so a reply that carries a device list needs no
    // type. Entries that are not dictionaries or lack an ID are skipped rather than failing the
    // whole list, and an empty array still gives a list message.
    plist_t list = plist_dict_get_item(root.node, "DeviceList");
    if (list && plist_get_node_type(list) == PLIST_ARRAY) {
        USBMuxMessage::DeviceList out;
        const uint32_t n = plist_array_get_size(list);
        for (uint32_t i = 0; i < n; ++i) {
            plist_t entry = plist_array_get_item(list, i);
            if (!entry || plist_get_node_type(entry) != PLIST_DICT) continue;
            if (auto device = deviceFrom(entry)) out.devices.push_back(std::move(*device));
        }
        return R::ok(USBMuxMessage{std::move(out)});
    }

    auto type = textAt(root.node, "MessageType");
    if (!type) return R::fail(USBMuxError::badPacket());
    if (*type == "Result") {
        auto number = integerAt(root.node, "Number");
        if (!number) return R::fail(USBMuxError::badPacket());
        return R::ok(USBMuxMessage{USBMuxMessage::Result{*number}});
    }
    if (*type == "Attached") {
        auto device = deviceFrom(root.node);
        if (!device) return R::fail(USBMuxError::badPacket());
        return R::ok(USBMuxMessage{USBMuxMessage::Attached{std::move(*device)}});
    }
    if (*type == "Detached") {
        auto id = integerAt(root.node, "DeviceID");
        if (!id) return R::fail(USBMuxError::badPacket());
        return R::ok(USBMuxMessage{USBMuxMessage::Detached{*id}});
    }
    // An unknown type is not an error: it is passed on by name, and both received() and the dial
    // loop ignore it. A known type without its number or ID does fail, and on the listen link that
    // drops the link.
    return R::ok(USBMuxMessage{USBMuxMessage::Other{*type}});
}

USBMuxDecoder::Result USBMuxDecoder::append(std::span<const uint8_t> bytes) {
    constexpr size_t header = USBMuxCodec::headerBytes;
    Result result;
    // Whole packets are read where they arrive; only a packet cut by the end
    // of a chunk is held, and it is finished with just the bytes it lacks.
    // After a failure the failing packet stays at the front, so every later
    // call fails the same way.
    if (!buffer_.empty()) {
        // Moves only the bytes still lacking from the chunk to the buffer and tells whether the
        // wanted size is reached. With 10 bytes held, 16 wanted and 100 arriving, it takes 6 and
        // leaves 94 in the chunk.
        auto top = [&](size_t want) {
            const size_t take = std::min(want - std::min(want, buffer_.size()), bytes.size());
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(take));
            bytes = bytes.subspan(take);
            return buffer_.size() >= want;
        };
        // The header has to be complete before the packet's size is known, hence the two steps.
        // Returning early loses nothing, because the bytes taken so far stay in the buffer for the
        // next call.
        if (!top(header)) return result;
        auto length = bodyLength(std::span(buffer_).first(header));
        if (length.error) {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            return {{}, length.error};
        }
        if (!top(header + *length.value)) return result;
        auto message = USBMuxDecoder::message(std::span(buffer_).subspan(header, *length.value));
        if (message.error) {
            buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
            return {{}, message.error};
        }
        result.messages.push_back(std::move(*message.value));
        // The buffer held exactly this one packet, since top() takes no more than the packet
        // needs. What follows it is still in the chunk and is read by the loop below.
        buffer_.clear();
    }
    size_t at = 0;
    // at never passes the end of the chunk, so the subtraction cannot wrap. For packets of 100 and
    // 60 bytes in a chunk of 170, at goes to 100, then 160, and the last 10 bytes are kept.
    while (bytes.size() - at >= header) {
        auto length = bodyLength(bytes.subspan(at, header));
        if (length.error) {
            buffer_.assign(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end());
            // Messages already decoded from this chunk are dropped with the error, so a caller
            // gets either messages or an error. Only reset() makes the decoder usable again.
            return {{}, length.error};
        }
        const size_t total = header + *length.value;
        if (bytes.size() - at < total) break;
        auto message = USBMuxDecoder::message(bytes.subspan(at + header, *length.value));
        if (message.error) {
            buffer_.assign(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end());
            return {{}, message.error};
        }
        result.messages.push_back(std::move(*message.value));
        at += total;
    }
    buffer_.assign(bytes.begin() + static_cast<ptrdiff_t>(at), bytes.end());
    return result;
}

// ---------------------------------------------------------------- sockets

namespace USBMuxSocket {

int open(std::string_view path, double timeout) {
    sockaddr_un address{};
    // The extra byte is for the closing zero. A zero inside the path would end it early and name a
    // different socket.
    if (path.size() + 1 > sizeof address.sun_path || path.find('\0') != std::string_view::npos) return -1;
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{};
    // A time-out of 1.5 becomes 1 second and 500000 microseconds. Zero, negative or non-finite
    // values leave the timeval at zero, which the socket takes as no time-out at all.
    if (std::isfinite(timeout) && timeout > 0) {
        tv.tv_sec = static_cast<time_t>(timeout);
        tv.tv_usec = static_cast<suseconds_t>((timeout - std::floor(timeout)) * 1e6);
    }
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    address.sun_family = AF_UNIX;
    // The structure was zeroed at its declaration, so the copied path is already terminated.
    std::memcpy(address.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Closing may overwrite errno, and listen() relies on it to tell a missing socket from a
        // refusing one.
        const int why = errno;
        ::close(fd);
        errno = why;
        return -1;
    }
    return fd;
}

// One send may take only part of the bytes, so it loops from where the last one stopped. An
// interrupted call is repeated; any other failure, a send time-out included, gives false, possibly
// with part of the packet already sent.
bool writeAll(int fd, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL: a daemon that went away must not kill the app.
        ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Returns the full count or an error; bytes read before an error are discarded, so the descriptor
// is then out of step with the packets. The time-out applies to each read, not to the whole count.
// A count of zero succeeds without touching the socket.
USBMuxResult<std::vector<uint8_t>> readExactly(int fd, size_t count) {
    using R = USBMuxResult<std::vector<uint8_t>>;
    std::vector<uint8_t> out(count);
    size_t done = 0;
    while (done < count) {
        ssize_t n = ::read(fd, out.data() + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0) {
            return R::fail(USBMuxError::noDaemon());
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return R::fail(USBMuxError::timedOut());
        } else {
            return R::fail(USBMuxError::noDaemon());
        }
    }
    return R::ok(std::move(out));
}

// Takes exactly one packet and not a byte beyond it. connect() depends on this: after a successful
// reply, the next bytes on the same socket belong to the tunnel.
USBMuxResult<USBMuxMessage> readPacket(int fd) {
    using R = USBMuxResult<USBMuxMessage>;
    auto header = readExactly(fd, USBMuxCodec::headerBytes);
    if (header.error) return R::fail(*header.error);
    auto length = USBMuxDecoder::bodyLength(*header.value);
    if (length.error) return R::fail(*length.error);
    auto body = readExactly(fd, *length.value);
    if (body.error) return R::fail(*body.error);
    return USBMuxDecoder::message(*body.value);
}

}  // namespace USBMuxSocket

// ---------------------------------------------------------------- client

std::shared_ptr<USBMuxClient> USBMuxClient::create(std::string socketPath, std::shared_ptr<SerialQueue> queue,
                                                   double retryDelay, double connectTimeout) {
    return std::make_shared<USBMuxClient>(Pass{}, std::move(socketPath), std::move(queue), retryDelay,
                                          connectTimeout);
}

USBMuxClient::USBMuxClient(Pass, std::string socketPath, std::shared_ptr<SerialQueue> queue, double retryDelay,
                           double connectTimeout)
    : socketPath_(std::move(socketPath)),
      queue_(std::move(queue)),
      retryDelay_(retryDelay),
      connectTimeout_(connectTimeout),
      connectQueue_(SerialQueue::create(std::string(connectQueueLabel))) {}

// The callbacks hold only weak references, so one that comes later finds no client and does
// nothing. Phones still known are not reported as detached.
USBMuxClient::~USBMuxClient() {
    if (retry_) retry_->cancel();
    if (listening_) listening_->close();
    stopWatching();
}

void USBMuxClient::start() {
    // The client must be owned by a shared pointer, as create() arranges. The block's copy keeps
    // it alive until the block has run.
    auto self = shared_from_this();
    queue_->async([self] {
        // A second start() without a stop() between changes nothing.
        if (self->wanted_) return;
        self->wanted_ = true;
        self->listen();
    });
}

void USBMuxClient::stop() {
    auto self = shared_from_this();
    queue_->async([self] {
        // Cleared first, because listen() and scheduleRetry() both check it and refuse to work
        // once it is false. The known phones are forgotten without calling the detached handler,
        // unlike in linkLost().
        self->wanted_ = false;
        if (self->retry_) self->retry_->park();
        self->stopWatching();
        self->tearDownListen();
        self->known_.clear();
    });
}

// The IDs come out in ascending order, since the map is sorted by ID.
std::vector<int64_t> USBMuxClient::knownIDs() const {
    std::vector<int64_t> ids;
    for (const auto& [id, device] : known_) ids.push_back(id);
    return ids;
}

void USBMuxClient::listen() {
    // The timer and the folder watch both end up here, so a call that comes after a stop, or while
    // a link is up, must do nothing.
    if (!wanted_ || listening_) return;
    int fd = USBMuxSocket::open(socketPath_, connectTimeout_);
    // No daemon has made its socket yet (none installed, or not started):
    // wait for the socket to appear instead of trying on a clock.
    if (fd < 0 && errno == ENOENT && watchForSocket()) {
        // It may have come between the try and the watch.
        fd = USBMuxSocket::open(socketPath_, connectTimeout_);
        // Returning here leaves the watch in place, and it alone brings listen() back.
        if (fd < 0 && errno == ENOENT) return;
    }
    // Every other outcome ends the watch: either the link is open, or the timer takes over. The
    // timer also serves when the folder cannot be watched.
    stopWatching();
    if (fd < 0) {
        // There but refusing (a daemon starting, or a stale socket left behind).
        scheduleRetry();
        return;
    }
    auto stream = USBSocketStream::create(fd, queue_, USBSocketStream::cableQueueCap);
    // A packet cut off by the end of the previous link, or one that failed to decode, would
    // otherwise be joined to the new link's first bytes.
    decoder_.reset();
    listening_ = stream;
    // The client owns the stream and the stream owns these handlers, so a strong reference would
    // form a cycle that keeps both alive.
    std::weak_ptr<USBMuxClient> weak = weak_from_this();
    stream->setOnBytes([weak](std::span<const uint8_t> bytes) {
        if (auto self = weak.lock()) self->received(bytes);
    });
    stream->setOnClosed([weak] {
        if (auto self = weak.lock()) self->linkLost();
    });
    // The handlers are in place before the stream starts, so no early byte or close goes unheard.
    stream->start();
    stream->send(USBMuxCodec::listen());
}

void USBMuxClient::received(std::span<const uint8_t> bytes) {
    if (!listening_) return;
    auto result = decoder_.append(bytes);
    if (result.error) {
        // A stream that fails to decode has lost its packet boundaries, so the link is dropped and
        // opened afresh.
        linkLost();
        return;
    }
    for (const auto& message : result.messages) {
        if (!listening_) return;
        if (auto r = message.as<USBMuxMessage::Result>()) {
            if (r->code != 0) {
                // The daemon refused to tell us about phones: start over.
                linkLost();
                return;
            }
        } else if (auto a = message.as<USBMuxMessage::Attached>()) {
            // The first announcement of an ID wins and a repeat is ignored. Devices that are not
            // on USB are never stored, so their later detach erases nothing and is passed over as
            // well.
            if (!a->device.isUSB() || known_.count(a->device.id)) continue;
            known_[a->device.id] = a->device;
            // Calling a copy keeps the running function alive even if it replaces the handler from
            // inside.
            if (auto handler = onAttached_) handler(a->device);
        } else if (auto d = message.as<USBMuxMessage::Detached>()) {
            if (!known_.erase(d->id)) continue;
            if (auto handler = onDetached_) handler(d->id);
        }
    }
}

void USBMuxClient::linkLost() {
    tearDownListen();
    // The map is emptied before any handler runs, so a handler that asks for knownIDs() sees none.
    // On a new link, phones announced again count as newly attached.
    auto lost = std::move(known_);
    known_.clear();
    for (const auto& [id, device] : lost) {
        if (auto handler = onDetached_) handler(id);
    }
    scheduleRetry();
}

void USBMuxClient::tearDownListen() {
    if (!listening_) return;
    // The member is emptied before the close, and the local copy keeps the stream alive until this
    // is done. Dropping the handlers first keeps our own close from coming back as a lost link and
    // scheduling a retry.
    auto stream = std::move(listening_);
    listening_.reset();
    stream->setOnBytes({});
    stream->setOnClosed({});
    stream->close();
}

void USBMuxClient::scheduleRetry() {
    if (!wanted_) return;
    // The timer is made once and reused for later retries.
    if (!retry_) {
        std::weak_ptr<USBMuxClient> weak = weak_from_this();
        retry_ = queue_->makeTimer([weak] {
            if (auto self = weak.lock()) self->listen();
        });
    }
    retry_->schedule(retryDelay_);
}

// Watches the folder because inotify needs an existing path and the socket itself is not there
// yet. For /var/run/usbmuxd that is /var/run; a bare file name gives the current folder.
bool USBMuxClient::watchForSocket() {
    if (watch_) return true;
    const std::filesystem::path path(socketPath_);
    const std::string folder = path.has_parent_path() ? path.parent_path().string() : ".";
    // Non-blocking, so that the read loop in socketFolderChanged() ends when the events run out
    // instead of stalling the queue.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return false;
    // A socket can be created in place or moved in under its final name, so both events are
    // watched.
    if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR) < 0) {
        ::close(fd);
        return false;
    }
    std::weak_ptr<USBMuxClient> weak = weak_from_this();
    // From here the source's cancel handler closes the descriptor; watchFd_ is only a copy to read
    // from.
    watch_ = FdSource::create(
        queue_, fd, FdSource::Kind::read,
        [weak] {
            if (auto self = weak.lock()) self->socketFolderChanged();
        },
        [fd] { ::close(fd); });
    if (!watch_) {
        ::close(fd);
        return false;
    }
    watchFd_ = fd;
    return true;
}

void USBMuxClient::socketFolderChanged() {
    if (!watch_) return;
    const std::string name = std::filesystem::path(socketPath_).filename().string();
    bool ours = false;
    // The records are read in place through a cast, so the buffer needs their alignment.
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(watchFd_, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // Lost events, or the folder itself gone: look again.
            if ((event->mask & (IN_Q_OVERFLOW | IN_IGNORED)) || (event->len && name == event->name)) ours = true;
            // Each record is the fixed part plus its padded name. With a fixed part of 16 bytes
            // and a name field of 16, the next record starts 32 bytes on.
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    if (!ours) return;
    // The old watch goes before listening again. It may be dead if the folder was removed, and
    // watchForSocket() returns true at once while one is set, so the client would wait on it for
    // good.
    stopWatching();
    listen();
}

void USBMuxClient::stopWatching() {
    if (!watch_) return;
    auto watch = std::move(watch_);
    watch_.reset();
    watchFd_ = -1;
    watch->cancel();  // closes the descriptor on the queue
}

// Copies what the dial needs instead of holding the client, so a dial under way can finish after
// the client is gone. The dial queue is serial, so a slow dial holds up the ones behind it but not
// the client's queue.
void USBMuxClient::connect(int64_t deviceID, uint16_t port, ConnectDone done) {
    auto queue = queue_;
    const std::string path = socketPath_;
    const double timeout = connectTimeout_;
    connectQueue_->async([queue, path, timeout, deviceID, port, done = std::move(done)]() mutable {
        // Moves the completion out, so it can be used only once; each failure path returns
        // straight after it.
        auto deliver = [&](USBMuxError error) {
            queue->async([done = std::move(done), error] {
                if (done) done(USBMuxConnection{nullptr, error});
            });
        };
        int fd = USBMuxSocket::open(path, timeout);
        if (fd < 0) return deliver(USBMuxError::noDaemon());
        if (!USBMuxSocket::writeAll(fd, USBMuxCodec::connect(deviceID, port))) {
            ::close(fd);
            return deliver(USBMuxError::noDaemon());
        }
        for (;;) {
            auto reply = USBMuxSocket::readPacket(fd);
            if (reply.error) {
                ::close(fd);
                return deliver(*reply.error);
            }
            auto result = reply.value->as<USBMuxMessage::Result>();
            if (!result) continue;  // an announcement, not our answer
            if (result->code != 0) {
                ::close(fd);
                return deliver(USBMuxError::refused(result->code));
            }
            break;
        }
        // The descriptor now passes to the stream, which is made on the client's queue. The
        // completion gets it unstarted, so it can set its handlers before any byte is read.
        queue->async([queue, fd, done = std::move(done)] {
            auto stream = USBSocketStream::create(fd, queue, USBSocketStream::cableQueueCap);
            if (done) done(USBMuxConnection{stream, std::nullopt});
        });
    });
}

}  // namespace mirola
