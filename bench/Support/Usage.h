#pragma once
// A benchmark's own command line. --help (or -h) is a question: the usage on
// standard output and exit 0, before anything is started or measured. A word
// the benchmark does not take is a mistake: the usage on standard error and
// exit 2, where it was taken for zero seconds or left aside while the
// benchmark went on to start the app, its cameras and its phones.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace mirola::bench {

// True when any word after the program's name is --help or -h.
inline bool asksHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    }
    return false;
}

class Usage {
public:
    // `synopsis` follows the name on the usage line; `about` (whole lines)
    // says what the benchmark measures and what the words mean.
    Usage(std::string name, std::string synopsis, std::string about)
        : name_(std::move(name)), text_("usage: " + name_ + " " + synopsis + "\n" + about) {}

    // The usage on standard output; 0, for main to return.
    int help() const {
        std::fputs(text_.c_str(), stdout);
        return 0;
    }

    // What was wrong, when said, and the usage on standard error; 2, for main
    // to return.
    int refuse(const std::string& why = {}) const {
        if (!why.empty()) std::fprintf(stderr, "%s: %s\n", name_.c_str(), why.c_str());
        std::fputs(text_.c_str(), stderr);
        return 2;
    }

private:
    std::string name_;
    std::string text_;
};

// The whole word as a number ("3", "0.5"); none for "", "3s" or "--seconds".
template <typename T>
std::optional<T> number(std::string_view word) {
    T value{};
    const char* end = word.data() + word.size();
    const auto read = std::from_chars(word.data(), end, value);
    if (read.ec != std::errc{} || read.ptr != end || word.empty()) return std::nullopt;
    return value;
}

// The number in place `at` of the command line, `otherwise` when the command
// line ends before it; none when the word there is no number.
template <typename T>
std::optional<T> numberAt(int argc, char** argv, int at, T otherwise) {
    if (at >= argc) return otherwise;
    return number<T>(argv[at]);
}

}  // namespace mirola::bench
