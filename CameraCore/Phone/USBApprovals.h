#pragma once
// The phone's memory of the Macs it lets in over the cable, and the rule that
// decides, for a Mac that has just proven its key, whether to let it in, ask
// the owner, or refuse. A plain value: the phone end owns one and hands the
// approved list to its owner to store.
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirola {

struct USBApprovedMac {
    std::string key;  // the Mac's cable public key (64 lower-case hex digits): the entry's identity
    std::string id;
    std::string name;
    std::optional<std::string> kind;

    bool operator==(const USBApprovedMac&) const = default;

    // Stored form: {"id","key","kind","name"}, "kind" only when present.
    std::string json() const;
};

namespace USBApprovedList {
// The stored list: a JSON array of entries, in list order.
std::string json(const std::vector<USBApprovedMac>& macs);
// Entries that lack "key", "id" or "name" as texts are skipped; none when the
// text is not a JSON array.
std::optional<std::vector<USBApprovedMac>> parse(std::string_view text);
}  // namespace USBApprovedList

class USBApprovals {
public:
    enum class Verdict { allow, ask, refuse };

    static constexpr size_t mostMacs = 16;
    static constexpr double quietAfterNo = 30;
    static constexpr double rememberNoFor = 600;
    static constexpr size_t mostRefusals = 32;
    static constexpr std::string_view unnamed = "Unnamed computer";

    // From the stored list; one entry per id (the last one wins, in place).
    explicit USBApprovals(std::vector<USBApprovedMac> macs = {});

    Verdict verdict(std::string_view key, bool canAsk, double now) const;
    void approve(std::string_view key, std::string_view id, std::string_view name, std::optional<std::string> kind);
    void decline(std::string_view key, double now);
    // True when the name or kind of an approved Mac changed.
    bool rename(std::string_view key, std::string_view name, const std::optional<std::string>& kind);
    void forget(std::string_view key);
    void forgetMac(std::string_view macID);
    void forgetAll();

    // A hello's name made fit to show and store: no control or format
    // characters, no line breaks, no blanks at the ends.
    static std::string displayName(std::string_view name);

    const std::vector<USBApprovedMac>& macs() const { return macs_; }
    const std::vector<std::pair<std::string, double>>& turnedDown() const { return turnedDown_; }
    double quietUntil() const { return quietUntil_; }

private:
    std::vector<USBApprovedMac> macs_;
    std::vector<std::pair<std::string, double>> turnedDown_;  // key, refused until
    double quietUntil_ = -std::numeric_limits<double>::infinity();
};

}  // namespace mirola
