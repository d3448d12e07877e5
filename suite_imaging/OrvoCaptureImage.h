#pragma once
// The capture image: 16-bit red, green and blue channels (alpha is not
// kept) and, for palette images, the pixels' palette indices until
// ResolvePalette turns them into colours. Filled by our PNG/TIFF, JPEG and
// BMP decoders.
#include <cstdint>
#include <string>
#include <vector>

struct TOrvoColor {
  std::uint16_t Red = 0;
  std::uint16_t Green = 0;
  std::uint16_t Blue = 0;
  std::uint16_t Alpha = 0xFFFF;
};

inline constexpr TOrvoColor colBlack{0, 0, 0, 0xFFFF};

class TOrvoCaptureImage {
 public:
  TOrvoCaptureImage(int width, int height) { SetSize(width, height); }

  int Width() const { return width_; }
  int Height() const { return height_; }

  void SetInternalColor(int x, int y, const TOrvoColor& colour) {
    const std::size_t i = Element(x, y);
    red_[i] = colour.Red;
    green_[i] = colour.Green;
    blue_[i] = colour.Blue;
  }
  TOrvoColor GetInternalColor(int x, int y) const {
    const std::size_t i = Element(x, y);
    return TOrvoColor{red_[i], green_[i], blue_[i], 0xFFFF};
  }
  // The index array is made (all 0) at the first index stored.
  void SetInternalPixel(int x, int y, int index);
  int GetInternalPixel(int x, int y) const { return indices_.empty() ? 0 : indices_[Element(x, y)]; }
  // Every channel gets Width x Height elements (0); the indices are dropped.
  void SetSize(int width, int height);

  std::vector<TOrvoColor>& Palette() { return palette_; }
  const std::vector<TOrvoColor>& Palette() const { return palette_; }
  // Indices become the palette's colours (black outside it); then the index
  // array is emptied. Nothing happens without a palette or without indices.
  void ResolvePalette();

  const std::vector<std::uint16_t>& RedChannel() const { return red_; }
  const std::vector<std::uint16_t>& GreenChannel() const { return green_; }
  const std::vector<std::uint16_t>& BlueChannel() const { return blue_; }

 private:
  std::size_t Element(int x, int y) const {
    return static_cast<std::size_t>(x) + static_cast<std::size_t>(y) * static_cast<std::size_t>(width_);
  }

  int width_ = 0;
  int height_ = 0;
  std::vector<std::uint16_t> red_, green_, blue_;
  std::vector<std::int32_t> indices_;
  std::vector<TOrvoColor> palette_;
};

// Largest image the decoders accept, as DecodeRaster16 does.
inline constexpr std::int64_t kOrvoMaxCapturePixels = 500000000;

// Decoders into Image (resized to the file's size). Each raises EOrvoError
// with the reason when the file cannot be read.
void DecodeJpegCapture(const std::string& path, TOrvoCaptureImage& image);
// 1-, 4- and 8-bit palette images (RLE for 4 and 8 bits) keep their indices
// and palette for ResolvePalette; 16-, 24- and 32-bit images, bit fields
// included, store colours.
void DecodeBmpCapture(const std::string& path, TOrvoCaptureImage& image);
