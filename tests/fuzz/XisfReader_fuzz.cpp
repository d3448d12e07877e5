// The XISF reader: the image its header declares, or a refusal with its
// reason; the header alone and the card list of the same file likewise.
#include <cstdlib>

#include "FuzzInput.h"
#include "OrvoImageLoad.h"
#include "OrvoXisf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = FuzzFile("input.xisf", data, size);
  TXisfImage image;
  std::string error;
  if (LoadXisf(path, image, error)) {
    if (!error.empty() || image.Planes.size() != static_cast<std::size_t>(image.ChannelCount)) std::abort();
    for (const TDoubleImage& plane : image.Planes)
      if (plane.Width() != image.Width || plane.Height() != image.Height) std::abort();
  } else if (error.empty()) {
    std::abort();
  }
  TXisfImage header;
  if (LoadXisfHeader(path, header, error) && !header.Planes.empty()) std::abort();
  XisfKeyword(header, "BAYERPAT");
  TStringArray cards;
  OrvoReadFitsCards(path, cards);
  OrvoImageExposures(path);
  return 0;
}
