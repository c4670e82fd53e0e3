#pragma once
// The level meter's ears on a Linux desktop: records a PulseAudio source
// (the default input unless one is named) as 32-bit float and reports the
// level of every 1024-frame block with the description of the source the
// stream actually records, so the meter names what it measures even when the
// server moves the stream to another default.
#include <functional>
#include <memory>
#include <string>

namespace mirola {

class PulseLevelCapture {
public:
    static constexpr size_t blockFrames = 1024;
    // Longest a start waits for the server before it gives up.
    static constexpr double startTimeout = 3.0;
    // Runs on the capture thread: the block's level in dB and the source's description.
    using OnLevel = std::function<void(float db, const std::string& device)>;

    // Why a start failed: the server refused us, there is no source to
    // record, or anything else (the reason text says what).
    enum class Failure { other, denied, noInput };

    // None, with the reason in *why (and its kind in *failure), when the
    // server or the source cannot be reached.
    static std::unique_ptr<PulseLevelCapture> start(OnLevel onLevel, std::string* why, const std::string& source = {},
                                                    const std::string& server = {}, Failure* failure = nullptr);
    ~PulseLevelCapture();  // stops; no callback runs after it returns

    // The description of the source recorded now (empty until the server told it).
    std::string device() const;

    struct Core;

private:
    explicit PulseLevelCapture(std::unique_ptr<Core> core);
    std::unique_ptr<Core> core_;
};

}  // namespace mirola
