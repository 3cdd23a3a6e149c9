// QR codes as PNG images, for the profiles a phone scans off the screen.
//
// Pure function over its arguments (libqrencode and libpng keep no state
// between calls); safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace corvatel {

// The PNG file of the QR code of `text` (byte mode, error correction level
// M), black modules on white, `size` pixels wide and high: the symbol with
// its quiet zone of four modules is scaled by the largest whole factor that
// fits and centred. An error when the text does not fit any QR code version
// or the image cannot be encoded.
Result<std::string> QrCodePng(std::string_view text, int size);

}  // namespace corvatel
