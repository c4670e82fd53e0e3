#pragma once
#include <cstdint>
#include <string>

namespace mirola {

// The pictures of one file of a take: kept reached the file, dropped were
// meant for it and did not (let go while its conversion or its encoder was
// behind, undecodable, refused by its writer).
struct TakeFilePictures {
    std::string file;  // the file's base name
    int64_t kept = 0;
    int64_t dropped = 0;
    // Of the dropped, those let go while the file's phone sent at once what
    // it held back through a silence of its own (the computer went on
    // meanwhile), and the longest such silence in seconds.
    int64_t afterSilence = 0;
    double silence = 0;
    // More than a tenth of its pictures are missing.
    bool lostTooMany() const { return dropped * 10 > kept + dropped; }
    // ...and without the phone's silence too: the computer could not keep up
    // with this file.
    bool computerLostTooMany() const { return (dropped - afterSilence) * 10 > kept + dropped; }
    bool operator==(const TakeFilePictures&) const = default;
};

}  // namespace mirola
