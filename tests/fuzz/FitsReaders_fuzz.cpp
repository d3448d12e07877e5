// The FITS readers, mono and colour in every layout: a result or their own
// error, nothing else.
#include "FitsSimple.h"
#include "FuzzInput.h"
#include "OrvoError.h"

// Writes the input to one file, reads it as a mono image and then once per colour layout.
// EOrvoError is the accepted refusal; any other exception escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = FuzzFile("input.fits", data, size);
  try {
    TDoubleImage image;
    TFitsHeader header;
    LoadFitsImage(path, image, header);
  } catch (const EOrvoError&) {
  }
  for (TFitsColorLayout layout : {TFitsColorLayout::fclAuto, TFitsColorLayout::fclMono, TFitsColorLayout::fclRGBPlanes,
                                  TFitsColorLayout::fclRGBInterleaved, TFitsColorLayout::fclBayer}) {
    // Fresh objects for each layout, so nothing is left from the one before.
    TFitsColorOptions options;
    options.Layout = layout;
    TFitsRGBImage rgb;
    TFitsHeader header;
    TFitsColorInfo info;
    try {
      LoadFitsColorImage(path, rgb, header, info, options);
      if (!rgb.R.SameSize(rgb.G) || !rgb.G.SameSize(rgb.B)) std::abort();
    } catch (const EOrvoError&) {
    }
  }
  // Outside any try block: here even an EOrvoError would end the run.
  FitsExposures(path);
  return 0;
}
