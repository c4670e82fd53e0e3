#pragma once
// Reads the text of the QR codes in a PNG or JPEG picture (zbar).
#include <string>
#include <vector>

namespace mirola::phonetool {

struct QRReading {
    std::vector<std::string> texts;
    std::string error;  // the picture could not be read
};

QRReading readQRCodes(const std::string& imagePath);

}  // namespace mirola::phonetool
