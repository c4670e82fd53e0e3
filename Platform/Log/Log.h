#pragma once
// One line per event, to stderr and the system log. Callers write the whole
// line with its prefix ("Mirola audio: ...", "Orvanex camera sink: ...").
// Secrets never go into a line.
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace mirola::log {

enum class Level { debug, info, error };

void write(Level level, std::string_view line);
inline void debug(std::string_view line) { write(Level::debug, line); }
inline void info(std::string_view line) { write(Level::info, line); }
inline void error(std::string_view line) { write(Level::error, line); }

// Identity used for the system log (ident) and, for the camera extension,
// the subsystem/category words placed before each line.
void setIdentity(std::string ident, std::string category = {});
// Off in tests by default through MIROLA_LOG_SYSLOG=0; on otherwise.
void setSyslogEnabled(bool enabled);
void setStderrEnabled(bool enabled);

// Captures every line written while it lives (tests). Lines still go to stderr.
class CaptureLines {
public:
    CaptureLines();
    ~CaptureLines();
    CaptureLines(const CaptureLines&) = delete;
    CaptureLines& operator=(const CaptureLines&) = delete;

    std::vector<std::string> lines() const;
    bool contains(std::string_view fragment) const;
    size_t count(std::string_view fragment) const;

private:
    void append(std::string_view line);
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    int token_ = 0;
};

}  // namespace mirola::log
