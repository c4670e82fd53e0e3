/*
 * Carries a pairing result over HTTP both ways. The factories fill the fields that belong to one
 * kind, status and body turn that kind into a code and JSON, and read builds the reply again
 * through the same factories. On reading, the status alone picks the kind; "ok" and "error" are
 * written but not looked at. A change to a member name or status therefore has to be made on both
 * sides.
 */
#include "CameraCore/Link/PairReply.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "CameraCore/Link/USBMacKey.h"
#include "CameraCore/Link/WireText.h"
#include "Platform/Json/Json.h"

namespace mirola {
namespace {

// Gives none when the member is missing, is no integer (3.0 and "3" are refused) or does not fit
// int, so the casts never change a value.
std::optional<int> integerMember(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end()) return std::nullopt;
    // The unsigned test has to come first, since is_number_integer is true for unsigned values
    // too. Read as int64_t, 18446744073709551615 would turn into -1 and pass the range check.
    if (it->is_number_unsigned()) {
        auto v = it->get<uint64_t>();
        if (v > static_cast<uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(v);
    }
    if (it->is_number_integer()) {
        auto v = it->get<int64_t>();
        if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(v);
    }
    return std::nullopt;
}

// The pointer leads into object and is good only while object lives unchanged; read copies the
// text before it returns.
const std::string* textMember(const nlohmann::json& object, const char* name) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

}  // namespace

PairReply PairReply::paired(PairingToken token, std::string macID, std::string macName,
                            std::optional<std::string> macKey, std::optional<std::string> kind) {
    // The kind parameter is the host's wire text and goes to hostKind; r.kind is the sort of
    // reply.
    PairReply r;
    r.kind = Kind::paired;
    r.token = token;
    r.macID = std::move(macID);
    r.macName = std::move(macName);
    r.macKey = std::move(macKey);
    r.hostKind = std::move(kind);
    return r;
}

PairReply PairReply::wrongCode(int triesLeft) {
    PairReply r;
    r.kind = Kind::wrongCode;
    r.triesLeft = triesLeft;
    return r;
}

PairReply PairReply::tooManyTries(int retryAfter) {
    PairReply r;
    r.kind = Kind::tooManyTries;
    r.retryAfter = retryAfter;
    return r;
}

// Rests on the default of the kind field being notShowing.
PairReply PairReply::notShowing() { return {}; }

int PairReply::status() const {
    switch (kind) {
        case Kind::paired: return 200;
        case Kind::wrongCode: return 403;
        case Kind::tooManyTries: return 429;
        case Kind::notShowing: return 409;
    }
    return 409;
}

std::string PairReply::body() const {
    nlohmann::json object = nlohmann::json::object();
    switch (kind) {
        case Kind::paired:
            // JSON text must be valid UTF-8, so strings from outside the enum and the token are
            // cleaned before they go in.
            object["id"] = wiretext::sanitizeUtf8(macID);
            // An absent key or kind leaves its member out instead of writing null, and read takes
            // a missing one as none.
            if (macKey) object["key"] = wiretext::sanitizeUtf8(*macKey);
            if (hostKind) object["kind"] = wiretext::sanitizeUtf8(*hostKind);
            object["name"] = wiretext::sanitizeUtf8(macName);
            object["ok"] = true;
            if (token) object["token"] = token->hex();
            break;
        case Kind::wrongCode:
            object["error"] = "wrong code";
            object["ok"] = false;
            object["triesLeft"] = triesLeft;
            break;
        case Kind::tooManyTries:
            object["error"] = "too many tries";
            object["ok"] = false;
            object["retryAfter"] = retryAfter;
            break;
        case Kind::notShowing:
            object["error"] = "no code showing";
            object["ok"] = false;
            break;
    }
    return json::compact(object);
}

std::optional<PairReply> PairReply::read(int status, std::string_view body) {
    // Other statuses carry no answer: their bodies are not worth parsing.
    if (status != 200 && status != 403 && status != 409 && status != 429) return std::nullopt;
    // The list names each member looked up below; keep the two in step.
    auto object = json::parseMembers(body, {"triesLeft", "retryAfter", "token", "id", "name", "key", "kind"});
    if (!object.is_object()) return std::nullopt;
    switch (status) {
        // 409 needs a body that is a JSON object, but no member of it.
        case 409: return notShowing();
        case 403: {
            auto left = integerMember(object, "triesLeft");
            if (!left) return std::nullopt;
            return wrongCode(*left);
        }
        case 429: {
            auto after = integerMember(object, "retryAfter");
            if (!after) return std::nullopt;
            return tooManyTries(*after);
        }
        case 200: {
            const std::string* tokenText = textMember(object, "token");
            const std::string* id = textMember(object, "id");
            const std::string* name = textMember(object, "name");
            // Token, id and name are required: a 200 without one of them, or with a token that
            // fromHex refuses, is no answer at all.
            if (!tokenText || !id || !name) return std::nullopt;
            auto token = PairingToken::fromHex(*tokenText);
            if (!token) return std::nullopt;
            std::optional<std::string> key;
            // The key is optional, so one that publicKey refuses is dropped and the pairing still
            // stands, as if none had been sent.
            if (const std::string* k = textMember(object, "key"); k && USBProof::publicKey(*k)) key = *k;
            std::optional<std::string> kind;
            // Kept as sent, even when it names no known kind.
            if (const std::string* k = textMember(object, "kind")) kind = *k;
            return paired(*token, *id, *name, std::move(key), std::move(kind));
        }
        default: return std::nullopt;
    }
}

}  // namespace mirola
