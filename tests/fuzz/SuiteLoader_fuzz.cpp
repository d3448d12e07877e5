// The suite image loader over every kind it reads: XISF, FITS (mono, colour
// planes, Bayer mosaic), PNG, TIFF, JPEG and BMP, with the header cards and
// the exposure. The extension follows the input's signature; the Bayer mode
// and the demosaic method follow its length. A load gives an image or a
// message, nothing else.
#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "OrvoImageLoad.h"

namespace {

const char* ExtensionOf(const std::uint8_t* data, std::size_t size) {
  auto starts = [&](const char* signature) {
    const std::size_t n = std::strlen(signature);
    return size >= n && std::memcmp(data, signature, n) == 0;
  };
  if (starts("XISF0100")) return ".xisf";
  if (starts("BM")) return ".bmp";
  if (starts("\xFF\xD8")) return ".jpg";
  if (starts("\x89PNG")) return ".png";
  if (starts("II") || starts("MM")) return ".tif";
  return ".fits";
}

void CheckImage(const TOrvoRawImage& image) {
  if (image.R.Empty()) std::abort();
  if (image.IsColour && (!image.G.SameSize(image.R) || !image.B.SameSize(image.R))) std::abort();
  if (!image.IsColour && (!image.G.Empty() || !image.B.Empty())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = FuzzFile(std::string("input") + ExtensionOf(data, size), data, size);
  TOrvoLoadOptions options;
  options.BayerMode = static_cast<TOrvoBayerMode>(size % 6);
  options.DebayerMethod = (size / 6) % 2 ? odmVNG : odmBilinear;
  OrvoLoadOptions = options;

  TOrvoRawImage image;
  std::string message;
  if (LoadOrvoRaw(path, image, message)) {
    if (!message.empty()) std::abort();
    CheckImage(image);
    TDoubleImage plane;
    TOrvoChannel used = ocAuto;
    for (TOrvoChannel channel : {ocAuto, ocLuminance, ocBlue})
      if (!SelectOrvoChannel(image, channel, plane, used) || !plane.SameSize(image.R)) std::abort();
  } else if (message.empty()) {
    std::abort();
  }
  TDoubleImage mosaic;
  std::string pattern;
  double saturation = 0.0;
  const bool mosaicRead = LoadOrvoMosaic(path, mosaic, pattern, saturation, message);
  if (mosaicRead != message.empty() || (mosaicRead && mosaic.Empty())) std::abort();
  TStringArray cards;
  OrvoReadFitsCards(path, cards);
  OrvoImageExposures(path);
  return 0;
}
