#pragma once
// One request to a Mirola command port and its whole answer, the way a
// phone asks: a fresh connection, "Connection: close", the answer read to its
// length or to the close.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mirola::phonetool {

struct HTTPAnswer {
    int status = 0;  // 0 when no answer came
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string error;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Values that could end a header line are refused before anything is sent.
HTTPAnswer exchange(const std::string& host, uint16_t port, const std::string& method, const std::string& path,
                    const HeaderList& headers, double timeoutSeconds = 5);

// Reads an answer held whole in `data`; none while it is incomplete.
std::optional<HTTPAnswer> readAnswer(const std::string& data, bool closed);

// "%XX" for every byte outside unreserved ASCII: a name may be any UTF-8.
std::string percentEncode(const std::string& text);

}  // namespace mirola::phonetool
