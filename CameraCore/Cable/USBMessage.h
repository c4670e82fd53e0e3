#pragma once
// The cable's wire format: length-prefixed typed messages between the Mac and
// the phone over a usbmuxd tunnel. Both ends use this one codec. Decoding is a
// pure filter over outside bytes: every limit is a named constant and nothing
// read from the wire can throw or crash.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mirola {

using USBBytes = std::vector<uint8_t>;

namespace USBWire {
inline constexpr uint16_t phonePort = 8795;
inline constexpr std::string_view magic = "mirola-usb";
inline constexpr int version = 1;
// A picture of up to 8 MiB plus room for its header fields.
inline constexpr uint32_t maxBodyBytes = 8 * 1024 * 1024 + 4096;
inline constexpr size_t lengthBytes = 4;
inline constexpr size_t longestShort = 255;
}  // namespace USBWire

// A peer's greeting: who it is and the public half of its signing key.
struct USBHello {
    std::string name;
    std::string id;
    std::string key;  // lower-case hex of an Ed25519 public key; empty for none
    std::optional<std::string> kind;

    static constexpr size_t longestName = 64;    // user-perceived characters
    static constexpr size_t longestBytes = 256;  // UTF-8 bytes

    // A hello with name and id cut; key and kind as given.
    static USBHello make(std::string_view name, std::string_view id, std::string key,
                         std::optional<std::string> kind = std::nullopt);
    // At most 64 characters, then at most 256 UTF-8 bytes, cut only between
    // whole characters. Ill-formed UTF-8 is replaced first.
    static std::string cut(std::string_view text);

    // The hello's JSON payload (the body after its type byte): a hello with
    // the product's magic and version, names cut; none for anything else.
    static std::optional<USBHello> parse(std::span<const uint8_t> json);

    // The JSON object of the hello: sorted keys, no white space; "{}" when a
    // field is not text (ill-formed UTF-8).
    std::string json() const;

    bool operator==(const USBHello&) const = default;
};

// One picture over the cable.
struct USBFrame {
    uint32_t seq = 0;
    std::string mount;
    std::string thermal;
    std::string pressure;
    USBBytes jpeg;

    bool operator==(const USBFrame&) const = default;
};

struct USBBodyResult;

struct USBMessage {
    struct Hello {
        USBHello hello;
        bool operator==(const Hello&) const = default;
    };
    struct Frame {
        USBFrame frame;
        bool operator==(const Frame&) const = default;
    };
    struct FrameAck {
        uint32_t seq = 0;
        uint16_t status = 0;
        bool operator==(const FrameAck&) const = default;
    };
    struct Mic {
        USBBytes bytes;
        bool operator==(const Mic&) const = default;
    };
    struct Request {
        uint32_t id = 0;
        std::string method;
        std::string path;
        bool operator==(const Request&) const = default;
    };
    struct Reply {
        uint32_t id = 0;
        uint16_t status = 0;
        USBBytes body;
        bool operator==(const Reply&) const = default;
    };
    struct Beat {
        bool operator==(const Beat&) const = default;
    };
    struct Challenge {
        USBBytes nonce;
        bool operator==(const Challenge&) const = default;
    };
    struct Proof {
        USBBytes signature;
        bool operator==(const Proof&) const = default;
    };
    struct AskingOwner {
        bool operator==(const AskingOwner&) const = default;
    };
    struct Declined {
        bool operator==(const Declined&) const = default;
    };

    // Type bytes 1 to 11, in this order.
    using Value = std::variant<Hello, Frame, FrameAck, Mic, Request, Reply, Beat, Challenge, Proof, AskingOwner, Declined>;
    Value value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }

    // One body: a message, nothing for an unknown type (skipped), or
    // malformed. Texts are read as UTF-8 with bad sequences replaced.
    static USBBodyResult fromBody(std::span<const uint8_t> body);

    uint8_t typeByte() const { return static_cast<uint8_t>(value.index() + 1); }
    // The type byte and payload, without the length.
    USBBytes body() const;
    // The whole frame: 4-byte big-endian length, then the body. The length is
    // not checked here; senders that must stay within the wire limit check
    // body size (see USBChannel::send).
    USBBytes encoded() const;
    // body(), written onto the end of `out`.
    void appendBody(USBBytes& out) const;

    bool operator==(const USBMessage&) const = default;
};

struct USBWireError {
    enum class Kind { badLength, malformed };
    Kind kind = Kind::malformed;
    uint32_t length = 0;  // the offending length for badLength

    static USBWireError badLength(uint32_t n) { return {Kind::badLength, n}; }
    static USBWireError malformed() { return {Kind::malformed, 0}; }
    bool operator==(const USBWireError&) const = default;
};

struct USBBodyResult {
    std::optional<USBMessage> message;
    std::optional<USBWireError> error;
};

// Cuts a byte stream into messages.
class USBDecoder {
public:
    struct Result {
        std::vector<USBMessage> messages;  // in order; empty on error
        std::optional<USBWireError> error;
    };
    // Buffers the bytes and returns every complete message, keeping the rest.
    // After an error the stream cannot be trusted; the owner drops it.
    Result append(std::span<const uint8_t> bytes);
    size_t bufferedBytes() const { return buffer_.size(); }

private:
    USBBytes buffer_;  // the front of a message still to come, or one that failed
};

// Byte writers of the encoder.
namespace usbwire {
void appendBE(USBBytes& out, uint16_t value);
void appendBE32(USBBytes& out, uint32_t value);  // high half first, as two 16-bit values
// One length byte and at most 255 bytes of the text, cut before a code point
// that would not fit whole.
void appendShort(USBBytes& out, std::string_view text);
}  // namespace usbwire

}  // namespace mirola
