// The pairing invite link and its QR code: the link's contents, when it is
// empty, the name it carries, the tile's module arithmetic, and the QR code
// read back by a real reader (zbarimg) to the exact link.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "CameraCore/Link/HostInvite.h"
#include "Sources/Panel/MacInvite.h"
#include "tests/Support/ChildProcess.h"

using namespace mirola;
namespace fs = std::filesystem;

namespace {
// The port is left unset here, so the 8793 expected by the link test is the default of Inputs.
// Each call returns a fresh value, which lets a test change one field without touching the others.
MacInvite::Inputs inputs() {
    MacInvite::Inputs in;
    in.computerName = "Studio";
    in.macID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";
    in.addresses = {"192.168.1.20", "10.0.0.7"};
    return in;
}

// A binary PGM of the image, `scale` pixels per image pixel.
fs::path writePGM(const Image& image, int scale, const std::string& name) {
    // The process id in the name keeps test processes that run at the same time from writing over
    // each other's file.
    fs::path path = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()) + ".pgm");
    std::ofstream out(path, std::ios::binary);
    const int64_t w = image.width() * scale, h = image.height() * scale;
    out << "P5\n" << w << " " << h << "\n255\n";
    // Integer division repeats each image pixel: at scale 4, output columns 0 to 3 all read image
    // column 0. Rows are found through bytesPerRow, not width times 4. The second of a pixel's
    // four bytes stands for its grey value, which is enough for a black and white code.
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            out.put(char(image.pixels()[size_t(y / scale) * image.bytesPerRow() + size_t(x / scale) * 4 + 1]));
    return path;
}
}  // namespace

TEST(MacInvite, LinkCarriesTheComputerCodePortAndAddresses) {
    std::string link = MacInvite::link("123456", inputs());
    ASSERT_TRUE(link.starts_with("mirola://join?d=")) << link;
    auto invite = HostInvite::parse(link);
    ASSERT_TRUE(invite);
    EXPECT_EQ(invite->v, 1);
    EXPECT_EQ(invite->name, "Studio");
    EXPECT_EQ(invite->id, "3F2504E0-4F89-11D3-9A0C-0305E82C3301");
    EXPECT_EQ(invite->code, "123456");
    EXPECT_EQ(invite->port, 8793);
    EXPECT_EQ(invite->addresses, (std::vector<std::string>{"192.168.1.20", "10.0.0.7"}));
    EXPECT_FALSE(invite->kind);
    // nlohmann::json keeps object keys sorted, so the expected list is alphabetical whatever order
    // the fields were written in. It also shows that the unset kind leaves no key behind.
    auto json = nlohmann::json::parse(invite->json());
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"addresses", "code", "id", "name", "port", "v"}));
}

TEST(MacInvite, EmptyForABadCodeOrNoAddressAndMacWhenUnnamed) {
    // The code has to be exactly six digits. The spaced form that the panel displays, "123 456",
    // is refused too, so callers must pass the plain one.
    for (const char* code : {"123 456", "", "12345", "1234567"}) EXPECT_EQ(MacInvite::link(code, inputs()), "") << code;
    auto none = inputs();
    none.addresses.clear();
    EXPECT_EQ(MacInvite::link("123456", none), "");
    auto unnamed = inputs();
    unnamed.computerName.reset();
    EXPECT_EQ(HostInvite::parse(MacInvite::link("123456", unnamed))->name, "Mac");
    auto other = inputs();
    other.port = 18793;
    EXPECT_EQ(HostInvite::parse(MacInvite::link("123456", other))->port, 18793);
}

TEST(MacInvite, PrettyHostNameFromMachineInfo) {
    EXPECT_EQ(MacInvite::prettyHostName("PRETTY_HOSTNAME=\"Ann's Laptop\"\nCHASSIS=laptop\n"), "Ann's Laptop");
    EXPECT_EQ(MacInvite::prettyHostName("CHASSIS=laptop\nPRETTY_HOSTNAME=Desk\\ PC\n"), "Desk PC");
    EXPECT_EQ(MacInvite::prettyHostName("PRETTY_HOSTNAME=\n"), std::nullopt);
    EXPECT_EQ(MacInvite::prettyHostName("HOSTNAME=x\n"), std::nullopt);
    // Without a machine-info file the host name stands in.
    auto name = MacInvite::computerName("/nonexistent/machine-info");
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->empty());
}

TEST(InviteQRTile, ModuleArithmetic) {
    // The second argument sets the step: with 2 the module lands on halves (6.5 is 13 device
    // pixels), with 1 on whole numbers, and 0 counts as 1. The result is not the largest that
    // fits, since 7 × 33 = 231 would still go into 233.
    EXPECT_DOUBLE_EQ(InviteQRTile::module(233, 2, 33), 6.5);
    EXPECT_DOUBLE_EQ(InviteQRTile::module(233, 2, 33) * 33, 214.5);
    EXPECT_DOUBLE_EQ(InviteQRTile::module(233, 0, 33), 6.0);
    EXPECT_DOUBLE_EQ(InviteQRTile::module(233, 1, 33), 6.0);
    EXPECT_DOUBLE_EQ(InviteQRTile::module(10, 1, 100), 1.0);  // never below one pixel
    // The rule counts the code's own 53 modules, not the 61 with its quiet zone.
    EXPECT_EQ(InviteQRTile::codeWidth(61), 53);
    // Counting all 61 modules would rule out a module of 4, because 61 × 4 = 244 is more than 233,
    // while 53 × 4 = 212 fits.
    EXPECT_DOUBLE_EQ(InviteQRTile::module(233, 1, InviteQRTile::codeWidth(61)), 4.0);
    EXPECT_DOUBLE_EQ(InviteQRTile::cornerRadius(152), 16.0);
}

TEST(QRCodeImage, CachedBoundedAndReadBackToTheExactLink) {
    const std::string link = MacInvite::link("987654", inputs());
    ImageRef image = QRCodeImage::make(link);
    ASSERT_TRUE(image);
    EXPECT_EQ(image, QRCodeImage::make(link));  // the same object from the cache
    EXPECT_EQ(image->width(), image->height());
    // White quiet zone, dark finder corner.
    EXPECT_EQ(image->pixels()[0], 255);
    // One image pixel is one module, so the first module inside the quiet zone lies quietZone rows
    // down and quietZone pixels of four bytes across.
    const size_t corner = size_t(QRCodeImage::quietZone) * image->bytesPerRow() + size_t(QRCodeImage::quietZone) * 4;
    EXPECT_EQ(image->pixels()[corner], 0);

    // Ten more distinct texts than the cache may hold push it past its limit. The link's image is
    // still needed below, and the reference held by this test keeps it usable whatever the cache
    // dropped.
    for (int i = 0; i < int(QRCodeImage::cacheLimit) + 10; ++i) QRCodeImage::make("text " + std::to_string(i));
    EXPECT_EQ(QRCodeImage::cachedCount(), QRCodeImage::cacheLimit);

#ifdef MIROLA_ZBARIMG
    fs::path file = writePGM(*image, 4, "invite-qr");
    // With --raw, zbarimg prints the bare text without the symbol type in front, so the line can
    // be compared with the link directly.
    test::ChildProcess reader({MIROLA_ZBARIMG, "--raw", "-q", file.string()}, test::ChildProcess::Talk{});
    std::string read = reader.readLine();
    EXPECT_EQ(reader.wait(), 0);
    fs::remove(file);
    EXPECT_EQ(read, link);
#else
    GTEST_SKIP() << "zbarimg is not installed";
#endif
}
