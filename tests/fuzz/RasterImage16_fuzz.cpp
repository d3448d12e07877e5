// The PNG and TIFF reader: an image of 0..255, false, "The image is too
// small." or the file's name with the reason it is damaged, nothing else.
// The extension follows the signature of the input.
#include <cstring>

#include "FuzzInput.h"
#include "OrvoError.h"
#include "OrvoText.h"
#include "RasterImage16.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const bool png = size >= 4 && std::memcmp(data, "\x89PNG", 4) == 0;
  const std::string path = FuzzFile(png ? "input.png" : "input.tif", data, size);
  TDoubleImage image;
  std::string info;
  try {
    if (TryLoadRasterImage16(path, image, info)) {
      for (double v : image)
        if (!(v >= 0.0 && v <= 255.0 + 1e-9)) std::abort();
    } else if (!image.Empty() || !info.empty()) {
      std::abort();
    }
  } catch (const EOrvoError& e) {
    const std::string message = e.what();
    if (message != "The image is too small." && message.rfind(ExtractFileName(path) + ": ", 0) != 0) std::abort();
  }
  return 0;
}
