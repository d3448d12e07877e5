/*
 * Holds decoded pixels until a loader reads them as channels. SetSize fixes the element count,
 * decoders then store colours or indices, and ResolvePalette overwrites the channels with palette
 * colours, so it must run before a palette image's channels are read.
 */
#include "OrvoCaptureImage.h"

#include <stdexcept>

void TOrvoCaptureImage::SetInternalPixel(int x, int y, int index) {
  if (indices_.empty()) indices_.assign(red_.size(), 0);
  indices_[Element(x, y)] = index;
}

void TOrvoCaptureImage::SetSize(int width, int height) {
  if (width < 0 || height < 0) throw std::invalid_argument("negative image size");
  width_ = width;
  height_ = height;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  red_.assign(n, 0);
  green_.assign(n, 0);
  blue_.assign(n, 0);
  indices_.clear();
  indices_.shrink_to_fit();
}

void TOrvoCaptureImage::ResolvePalette() {
  if (indices_.empty() || palette_.empty()) return;
  const std::int64_t count = static_cast<std::int64_t>(palette_.size());
  for (std::size_t i = 0; i < indices_.size(); ++i) {
    const std::int32_t index = indices_[i];
    // With 16 palette entries, index 15 takes the last colour, while 16 or -1 gives black.
    const TOrvoColor& c = index >= 0 && index < count ? palette_[static_cast<std::size_t>(index)] : colBlack;
    red_[i] = c.Red;
    green_[i] = c.Green;
    blue_[i] = c.Blue;
  }
  indices_.clear();
  indices_.shrink_to_fit();
}
