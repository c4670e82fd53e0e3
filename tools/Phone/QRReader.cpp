/*
 * Loads a picture into an 8-bit gray buffer and hands that to zbar, which looks for QR codes.
 * readQRCodes reads the file, picks a decoder from its first bytes, and readPNG or readJPEG fills
 * a Gray with tightly packed rows. The scanner borrows that buffer rather than copying it, so the
 * buffer has to stay alive until the zbar image is destroyed. A picture that cannot be read gives
 * an error text; one without codes gives an empty list and no error.
 */
#include "tools/Phone/QRReader.h"

#include <cairo/cairo.h>
#include <turbojpeg.h>
#include <zbar.h>

#include <cstdint>
#include <fstream>
#include <iterator>

namespace mirola::phonetool {

namespace {

// One byte a pixel, 0 black to 255 white, rows from the top with no padding: pixel (x, y) is at y
// * width + x.
struct Gray {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

bool readPNG(const std::string& path, Gray& out) {
    cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
    // cairo reports failure through an error surface rather than a null pointer, so it is
    // destroyed on this path too.
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(s);
        return false;
    }
    // Pending drawing must be finished before the pixel memory is read directly.
    cairo_surface_flush(s);
    const cairo_format_t format = cairo_image_surface_get_format(s);
    out.width = cairo_image_surface_get_width(s);
    out.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const uint8_t* data = cairo_image_surface_get_data(s);
    out.pixels.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            // A surface in a format not handled below stays white, so no codes are found in it.
            uint8_t v = 255;
            if (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) {
                // The stride is in bytes and may exceed width * 4. cairo stores these pixels as
                // native-endian 32-bit words, so the shifts hold on either byte order.
                uint32_t p = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
                const uint32_t a = format == CAIRO_FORMAT_ARGB32 ? (p >> 24) : 255;
                // Premultiplied over white: transparent reads as paper.
                const uint32_t lum = (((p >> 16) & 255) * 299 + ((p >> 8) & 255) * 587 + (p & 255) * 114) / 1000;
                // Half-transparent black (a = 128, colours 0) gives 0 + 127 = 127. Premultiplied
                // colours do not exceed a, so the sum stays within 255.
                v = static_cast<uint8_t>(lum + (255 - a));
            } else if (format == CAIRO_FORMAT_A8) {
                // An alpha-only picture is taken as black ink on white: alpha 255 becomes 0.
                v = static_cast<uint8_t>(255 - data[y * stride + x]);
            }
            out.pixels[static_cast<size_t>(y) * static_cast<size_t>(out.width) + static_cast<size_t>(x)] = v;
        }
    cairo_surface_destroy(s);
    return out.width > 0 && out.height > 0;
}

bool readJPEG(const std::vector<uint8_t>& bytes, Gray& out) {
    tjhandle h = tjInitDecompress();
    if (!h) return false;
    int w = 0, hgt = 0, sub = 0, space = 0;
    // The header is read first so that the size is checked before memory is taken for it. The
    // product is made in 64 bits; 10000 x 10000 just passes.
    bool ok = tjDecompressHeader3(h, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &hgt, &sub, &space) == 0 &&
              w > 0 && hgt > 0 && static_cast<int64_t>(w) * hgt <= 100'000'000;
    if (ok) {
        out.width = w;
        out.height = hgt;
        out.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(hgt));
        // Pitch 0 means rows without padding, which is the layout Gray needs.
        ok = tjDecompress2(h, bytes.data(), static_cast<unsigned long>(bytes.size()), out.pixels.data(), w, 0, hgt,
                           TJPF_GRAY, 0) == 0;
    }
    tjDestroy(h);
    return ok;
}

}  // namespace

QRReading readQRCodes(const std::string& imagePath) {
    using namespace zbar;
    std::ifstream in(imagePath, std::ios::binary);
    if (!in) return {{}, imagePath + ": cannot open"};
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Gray gray;
    // The content decides, not the file name's ending. The PNG decoder opens the path again, while
    // the JPEG decoder works on the bytes read here.
    const bool png = bytes.size() > 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G';
    const bool jpeg = bytes.size() > 3 && bytes[0] == 0xFF && bytes[1] == 0xD8;
    if (!(png && readPNG(imagePath, gray)) && !(jpeg && readJPEG(bytes, gray)))
        return {{}, imagePath + ": not a PNG or JPEG picture that can be read"};

    QRReading reading;
    zbar_image_scanner_t* scanner = zbar_image_scanner_create();
    // The order matters: every symbology is switched off first, then QR alone is switched on.
    zbar_image_scanner_set_config(scanner, ZBAR_NONE, ZBAR_CFG_ENABLE, 0);
    zbar_image_scanner_set_config(scanner, ZBAR_QRCODE, ZBAR_CFG_ENABLE, 1);
    zbar_image_t* image = zbar_image_create();
    zbar_image_set_format(image, zbar_fourcc('Y', '8', '0', '0'));
    zbar_image_set_size(image, static_cast<unsigned>(gray.width), static_cast<unsigned>(gray.height));
    // No cleanup handler is given, since the vector owns the pixels.
    zbar_image_set_data(image, gray.pixels.data(), gray.pixels.size(), nullptr);
    if (zbar_scan_image(scanner, image) > 0) {
        // The symbols belong to the image, so their texts are copied before it is destroyed.
        // Passing the length keeps zero bytes inside a text.
        for (const zbar_symbol_t* s = zbar_image_first_symbol(image); s; s = zbar_symbol_next(s))
            reading.texts.emplace_back(zbar_symbol_get_data(s), zbar_symbol_get_data_length(s));
    }
    zbar_image_destroy(image);
    zbar_image_scanner_destroy(scanner);
    return reading;
}

}  // namespace mirola::phonetool
