#pragma once
// Small helpers the camera pipeline's two source files share.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace mirola::pipelineparts {

inline std::string sizeText(int64_t width, int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

inline bool contains(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

}  // namespace mirola::pipelineparts
