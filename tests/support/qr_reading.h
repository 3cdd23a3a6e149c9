// Reading back a QR image the panel drew, as a phone's camera would: with
// zbarimg, looking for QR codes only. Left to try every kind of barcode,
// zbarimg now and then also finds a linear one in a QR code's modules and
// prints its digits as a second line.
#pragma once

#include <string>

#include "support/shell.h"

namespace corvatel::testing {

// The text of the QR code in the PNG file `png_path` (a path the test
// chose), without the line break zbarimg ends it with; "" when none is read.
inline std::string ReadQrImage(const std::string& png_path) {
  std::string text = Shell("zbarimg --raw -q -Sdisable -Sqrcode.enable " + png_path + " 2>/dev/null");
  if (text.ends_with('\n')) text.pop_back();
  return text;
}

}  // namespace corvatel::testing
