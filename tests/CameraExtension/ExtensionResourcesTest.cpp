/*
 * Checks how the extension reads its build number, its placeholder picture and the record of the
 * app program that may feed it. Each test calls the static functions of ExtensionResources
 * directly, with no camera process running. Files of known content are written to a temporary
 * directory, and the returned values, pixels and log lines are compared with exact expectations.
 * Much of the weight is on input that must be turned down: numbers out of range, files one byte
 * off, relative paths and programs with similar names.
 */
#include "CameraExtension/ExtensionResources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <vector>

#include "Platform/Log/Log.h"

namespace mirola {
namespace {

namespace fs = std::filesystem;

struct TempDir {
    TempDir() {
        char name[] = "/tmp/mirola-ext-XXXXXX";
        path = ::mkdtemp(name);
    }
    // Removal reports through an error code, so a leftover file cannot make the destructor throw.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    fs::path path;
};

// The stream is a temporary, so the file is flushed and closed when the statement ends and can be
// read by the next one.
void write(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

// Returns the four bytes in memory order, which is blue, green, red, alpha for these buffers. The
// row is found through bytesPerRow, so padding does not shift it. Coordinates are not checked.
std::array<uint8_t, 4> pixel(const PixelBuffer& b, int64_t x, int64_t y) {
    const uint8_t* p = b.data() + size_t(y) * b.bytesPerRow() + size_t(x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// The whole text must be a decimal number with an optional sign that fits in 64 bits; anything
// else gives 0. So 9223372036854775807 is kept, while one more falls to 0 and is not clamped. A
// result of 0 therefore does not tell a bad text from a real zero.
TEST(ExtensionResources, BuildNumber) {
    const std::pair<const char*, int64_t> cases[] = {
        {"42", 42}, {"-3", -3}, {"+7", 7}, {"007", 7}, {"", 0}, {"-", 0}, {"1.2", 0}, {" 1", 0}, {"1 ", 0},
        {"9223372036854775807", INT64_MAX}, {"9223372036854775808", 0}, {"-9223372036854775808", INT64_MIN},
        {"-9223372036854775809", 0}, {"99999999999999999999", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(ExtensionResources::buildNumber(text), value) << text;
}

TEST(ExtensionResources, PlaceholderFromTheResourceTheArtOrAPlainFill) {
    TempDir dir;
    const auto& landscape = CameraContract::landscapeDevice();
    // In memory order, so the fill is red 28, green 30, blue 34 and opaque.
    const std::array<uint8_t, 4> plain{34, 30, 28, 255};

    // Tightly packed rows land in the buffer's (wider or not) rows.
    std::string rows(size_t(CameraContract::placeholderByteCount), '\0');
    // Marks the last pixel of each row with a value made from its row number, so a wrong stride
    // shows up at the right edge. Row 300 gets 49 and row 1079 gets 75; the modulus keeps the
    // values within a byte.
    for (size_t y = 0; y < 1080; ++y) rows[y * 1920 * 4 + 1919 * 4] = char(y % 251);
    write(dir.path / "exact.bgra", rows);
    // The exact size is 1920 * 1080 * 4 = 8294400 bytes. One byte less and one byte more must both
    // be refused.
    write(dir.path / "short.bgra", rows.substr(1));
    write(dir.path / "long.bgra", rows + "x");

    {
        auto b = ExtensionResources::loadPlaceholder(landscape, dir.path / "exact.bgra");
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(pixel(*b, 1919, 1079)[0], 1079 % 251);
        EXPECT_EQ(pixel(*b, 1919, 300)[0], 300 % 251);
        EXPECT_EQ(b->attachment(pixelattach::colorPrimaries), std::string(pixelattach::itu709));
        EXPECT_EQ(b->attachment(pixelattach::transferFunction), std::string(pixelattach::sRGB));
    }
    const std::pair<const char*, const char*> bad[] = {
        {"short.bgra", "placeholder missing or wrong size: 8294399 bytes, using a plain fill"},
        {"long.bgra", "placeholder missing or wrong size: 8294401 bytes, using a plain fill"},
        {"none.bgra", "placeholder missing or wrong size: -1 bytes, using a plain fill"},
        {"", "placeholder missing or wrong size: -1 bytes, using a plain fill"},
    };
    for (const auto& [file, line] : bad) {
        // Captured anew for each case, so a line logged for an earlier file cannot satisfy this
        // one.
        log::CaptureLines lines;
        auto b = ExtensionResources::loadPlaceholder(landscape, dir.path / file);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(lines.contains(line)) << file;
        // Opposite corners are checked, to show that the fill reaches the last row and column.
        EXPECT_EQ(pixel(*b, 0, 0), plain);
        EXPECT_EQ(pixel(*b, 1919, 1079), plain);
    }

    // The portrait camera paints its own, with the marker patch.
    log::CaptureLines lines;
    auto portrait = ExtensionResources::loadPlaceholder(CameraContract::portraitDevice(), dir.path / "none.bgra");
    ASSERT_NE(portrait, nullptr);
    EXPECT_EQ(portrait->width(), 1080);
    EXPECT_EQ(portrait->height(), 1440);
    EXPECT_EQ(pixel(*portrait, 0, 0), plain);
    // The patch covers this point but not the corner checked above. The missing file also leaves
    // no log line here, unlike for the landscape camera.
    EXPECT_EQ(pixel(*portrait, 64, 64), (std::array<uint8_t, 4>{40, 44, 52, 255}));
    EXPECT_TRUE(lines.lines().empty());
}

TEST(ExtensionResources, OnlyTheRecordedAppProgramGetsTheAppsSigningID) {
    TempDir dir;
    write(dir.path / "app", "");
    // The record ends in a newline, which must not become part of the path.
    write(dir.path / "good", (dir.path / "app").string() + "\n");
    write(dir.path / "relative", "bin/mirola\n");
    write(dir.path / "empty", "");
    // Compared in canonical form, so a temporary directory reached through a symbolic link still
    // matches.
    EXPECT_EQ(ExtensionResources::recordedApp(dir.path / "good"), fs::canonical(dir.path / "app"));
    EXPECT_EQ(ExtensionResources::recordedApp(dir.path / "relative"), std::nullopt);
    EXPECT_EQ(ExtensionResources::recordedApp(dir.path / "empty"), std::nullopt);
    EXPECT_EQ(ExtensionResources::recordedApp(dir.path / "missing"), std::nullopt);

    const std::optional<fs::path> app = fs::path("/opt/mirola/bin/mirola");
    const std::pair<std::string, bool> cases[] = {
        {"/opt/mirola/bin/mirola", true},
        // The bus names a program an update replaced by the path it was
        // started from (process::programOf): a name with the kernel's mark
        // in it is a file really named so, another program.
        {"/opt/mirola/bin/mirola (deleted)", false},
        {"/opt/mirola/bin/mirola-old (deleted)", false},
        {"/opt/mirola/bin/mirola-camera", false},
        {"/tmp/mirola", false},
        {"", false},
    };
    for (const auto& [exe, admitted] : cases) {
        // Only the program path changes between cases, so it alone decides the outcome.
        const mediaio::ClientIdentity client{10, 1000, exe};
        EXPECT_EQ(ExtensionResources::signingIDFor(client, app).has_value(), admitted) << exe;
    }
    // With no recorded app nobody gets the signing ID, not even a client at the usual path.
    EXPECT_EQ(ExtensionResources::signingIDFor({10, 1000, "/opt/mirola/bin/mirola"}, std::nullopt), std::nullopt);
    EXPECT_EQ(ExtensionResources::signingIDFor({10, 1000, "/opt/mirola/bin/mirola"}, app),
              std::string(CameraContract::hostSigningID));
}

}  // namespace
}  // namespace mirola
