// The camera RAW path through the LibRaw the platform finds at run time:
// metadata, the mosaic or the developed planes, and the suite loader over
// the same bytes. A load gives a record of the size it states, or a reason.
#include <cstdlib>

#include "FuzzInput.h"
#include "OrvoImageLoad.h"
#include "OrvoRaw.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // DNG is TIFF-based, NEF too; the name only chooses the RAW branch.
  const std::string path = FuzzFile(size % 2 ? "input.dng" : "input.nef", data, size);
  TOrvoCameraRaw raw;
  std::string error;
  if (LoadCameraRaw(path, raw, error)) {
    if (!error.empty()) std::abort();
    const TDoubleImage& first = raw.IsMosaic ? raw.Mosaic : raw.R;
    if (first.Width() != raw.Width || first.Height() != raw.Height) std::abort();
    if (!raw.IsMosaic && (!raw.G.SameSize(raw.R) || !raw.B.SameSize(raw.R))) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  OrvoRawInfo(path, raw, error);
  OrvoRawExposures(path);
  TOrvoRawImage image;
  std::string message;
  if (LoadOrvoRaw(path, image, message) == !message.empty()) std::abort();
  return 0;
}
