/*
 * Turns a pairing code into a link and a link into a small QR image. The short form of link
 * gathers this computer's addresses, name and id, then hands them to the form that takes Inputs,
 * which builds the URL. Images go through one process-wide cache guarded by a mutex, ordered by
 * last use, while the encoding itself runs outside the lock.
 */
#include "Sources/Panel/MacInvite.h"

#include <qrencode.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <list>
#include <mutex>
#include <unordered_map>

#include "CameraCore/Link/HostInvite.h"
#include "CameraCore/Link/LocalAddress.h"
#include "CameraCore/Link/PairingDesk.h"
#include "Platform/Paths/Paths.h"
#include "Platform/Text/Text.h"

namespace mirola {

std::string MacInvite::link(std::string_view code, const Inputs& inputs) {
    // Characters are counted, not bytes. The display form "123 456" counts seven and gives no
    // link, so callers must pass the plain code.
    if (text::graphemeCount(code) != 6) return {};
    auto invite = HostInvite::forComputer(inputs.computerName, inputs.macID, std::string(code), inputs.addresses);
    if (!invite) return {};
    invite->port = inputs.port;
    return invite->url();
}

std::string MacInvite::link(std::string_view code, uint16_t port) {
    // Tested here as well, so that a wrong code costs no look at the network interfaces.
    if (text::graphemeCount(code) != 6) return {};
    Inputs in;
    // A zone names an interface of this computer; the phone adds its own.
    for (const auto& a : LocalAddress::currentInviteAddresses()) {
        // Without their zones two addresses can coincide: fe80::1%eth0 and fe80::1%wlan0 both
        // become fe80::1. The first is kept, which preserves the best-first order.
        std::string plain = HostInvite::withoutZone(a);
        if (std::find(in.addresses.begin(), in.addresses.end(), plain) == in.addresses.end()) in.addresses.push_back(plain);
    }
    if (in.addresses.empty()) return {};
    in.computerName = computerName();
    in.macID = PairingDesk::shared().macID();
    in.port = port;
    return link(code, in);
}

// Walks the text line by line, and the first line with the key decides, even if its value is
// empty. From PRETTY_HOSTNAME="Den's PC" the double quotes are dropped, while the apostrophe stays
// because a different quote is open.
std::optional<std::string> MacInvite::prettyHostName(std::string_view info) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    size_t pos = 0;
    while (pos < info.size()) {
        size_t end = info.find('\n', pos);
        if (end == std::string_view::npos) end = info.size();
        std::string_view line = info.substr(pos, end - pos);
        // After a last line without a newline this is one past the size, which ends the loop.
        pos = end + 1;
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        std::string value;
        char quote = 0;
        for (size_t i = 0; i < line.size(); ++i) {
            char c = line[i];
            if (quote == 0 && (c == '"' || c == '\'')) {
                quote = c;
            } else if (quote != 0 && c == quote) {
                // Outside single quotes a backslash yields the next character as it stands, so \n
                // gives the letter n. A backslash at the end of the line is kept.
                quote = 0;
            } else if (c == '\\' && i + 1 < line.size() && quote != '\'') {
                value += line[++i];
            } else {
                value += c;
            }
        }
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> MacInvite::computerName(const std::string& machineInfo) {
    if (const auto text = paths::readFile(machineInfo, 1 << 16)) {
        if (auto pretty = prettyHostName(*text)) return pretty;
    }
    // The call is given one byte less than the zeroed buffer, so even a name cut short stays
    // terminated.
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return std::string(host);
    return std::nullopt;
}

namespace {

// The index points into the list. List iterators survive splicing and insertion, so moving an
// entry to the front needs no index update. Both members change together under the lock.
struct QRCache {
    std::mutex lock;
    std::list<std::pair<std::string, ImageRef>> recent;  // most recent first
    std::unordered_map<std::string, std::list<std::pair<std::string, ImageRef>>::iterator> index;
};

// Deliberately not destroyed, so a thread still drawing while the process exits finds a valid
// cache.
QRCache& cache() {
    static QRCache* c = new QRCache();
    return *c;
}

// Draws one pixel per module. A code 25 modules wide gives a side of 25 + 2 * 4 = 33 pixels and a
// stride of 132 bytes.
ImageRef render(std::string_view text) {
    QRcode* code = QRcode_encodeData(int(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_L);
    if (code == nullptr) return nullptr;
    const int modules = code->width;
    const int side = modules + 2 * QRCodeImage::quietZone;
    const size_t stride = size_t(side) * 4;
    auto pixels = std::shared_ptr<uint8_t[]>(new uint8_t[stride * side]);
    // Filling with 255 settles the quiet zone, the light modules and every alpha byte. The loop
    // then blackens just the three colour bytes of dark modules.
    std::fill(pixels.get(), pixels.get() + stride * side, uint8_t(255));
    for (int y = 0; y < modules; ++y) {
        for (int x = 0; x < modules; ++x) {
            // The lowest bit of a module's byte says whether it is dark; the other bits describe
            // its role in the code.
            if ((code->data[y * modules + x] & 1) == 0) continue;
            uint8_t* p = pixels.get() + size_t(y + QRCodeImage::quietZone) * stride + size_t(x + QRCodeImage::quietZone) * 4;
            p[0] = p[1] = p[2] = 0;
        }
    }
    QRcode_free(code);
    const uint8_t* base = pixels.get();
    return std::make_shared<const Image>(std::shared_ptr<const void>(pixels, base), base, side, side, stride, true);
}

}  // namespace

ImageRef QRCodeImage::make(std::string_view text) {
    QRCache& c = cache();
    std::string key(text);
    {
        std::lock_guard guard(c.lock);
        if (auto it = c.index.find(key); it != c.index.end()) {
            c.recent.splice(c.recent.begin(), c.recent, it->second);
            return it->second->second;
        }
    }
    // Encoding happens without the lock, so other threads can use the cache meanwhile. A failure
    // is not stored, and the same text is tried again next time.
    ImageRef image = render(text);
    if (!image) return nullptr;
    std::lock_guard guard(c.lock);
    // Another thread may have stored the same text during the rendering. Its image wins, which
    // keeps one object per text.
    if (auto it = c.index.find(key); it != c.index.end()) return it->second->second;
    c.recent.emplace_front(key, image);
    c.index[key] = c.recent.begin();
    while (c.recent.size() > cacheLimit) {
        // The index entry goes first, because its key is read from the list entry about to be
        // removed.
        c.index.erase(c.recent.back().first);
        c.recent.pop_back();
    }
    return image;
}

size_t QRCodeImage::cachedCount() {
    std::lock_guard guard(cache().lock);
    return cache().recent.size();
}

double InviteQRTile::module(double side, double scale, int64_t codeWidth) {
    // Written as a negation so that a scale that is not a number also becomes 1.
    if (!(scale > 1)) scale = 1;
    if (codeWidth <= 0) return 1 / scale;
    // For side 233, scale 2 and 33 modules this is floor(438.04 / 33) = 13 device pixels, so 6.5
    // points per module.
    double pixels = std::floor(side * 0.94 * scale / double(codeWidth));
    return std::max(pixels, 1.0) / scale;
}

}  // namespace mirola
