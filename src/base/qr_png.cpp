/*
 * Turns text into a QR symbol, paints it into a one-byte-per-pixel grey buffer and encodes that
 * buffer as a PNG in memory. QrCodePng checks the size before RenderSymbol runs, because the
 * painting relies on at least one pixel per module. Failures of either library come back as
 * errors.
 */
#include "base/qr_png.h"

#include <png.h>
#include <qrencode.h>

#include <cstring>
#include <memory>
#include <vector>

namespace corvatel {

namespace {

// Scanners need four blank modules around the symbol.
constexpr int kQuietZoneModules = 4;
constexpr unsigned char kBlack = 0x00;
constexpr unsigned char kWhite = 0xff;

struct QRcodeDeleter {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

// One byte per pixel, rows top to bottom.
std::vector<unsigned char> RenderSymbol(const QRcode& code, int size) {
  const int modules = code.width + 2 * kQuietZoneModules;
  const int scale = size / modules;
  // Pixels left over by the whole-number scale are split around the symbol: 21 modules at size 300
  // give 29 with the border, scale 10, 10 spare pixels and a margin of 5 + 40 = 45.
  const int margin = (size - modules * scale) / 2 + kQuietZoneModules * scale;
  std::vector<unsigned char> pixels(static_cast<size_t>(size) * size, kWhite);
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      // The lowest bit of each module byte says dark or light.
      if ((code.data[y * code.width + x] & 1) == 0) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = &pixels[static_cast<size_t>(margin + y * scale + dy) * size];
        std::memset(row + margin + x * scale, kBlack, scale);
      }
    }
  }
  return pixels;
}

Result<std::string> EncodePng(const std::vector<unsigned char>& pixels, int size) {
  png_image image;
  // libpng needs the opaque pointer null on entry, which the zeroing provides.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = size;
  image.height = size;
  image.format = PNG_FORMAT_GRAY;
  png_alloc_size_t length = 0;
  // The first call only measures.
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), size, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Error{"png: " + why};
  }
  std::string png(length, '\0');
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, pixels.data(), size, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return Error{"png: " + why};
  }
  // The second call sets length to the bytes it wrote, so the string ends there.
  png.resize(length);
  return png;
}

}  // namespace

Result<std::string> QrCodePng(std::string_view text, int size) {
  if (text.empty()) return Error{"qr: empty text"};
  std::unique_ptr<QRcode, QRcodeDeleter> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
  if (!code) return Error{"qr: the text does not fit a QR code"};
  // Below this size the scale would be 0 and no module painted; zero and negative sizes stop here
  // too.
  if (size < code->width + 2 * kQuietZoneModules) return Error{"qr: the image is too small"};
  return EncodePng(RenderSymbol(*code, size), size);
}

}  // namespace corvatel
