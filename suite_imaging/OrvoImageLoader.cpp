// The suite's one call for every image file (part of the image loader
// module): dispatch by kind, Bayer patterns and demosaicing, channels.
#include <cmath>

#include "FitsSimple.h"
#include "OrvoImageLoad.h"
#include "OrvoPlatform.h"
#include "OrvoRaw.h"
#include "OrvoText.h"
#include "OrvoXisf.h"

// Both settings sit in one atomic value, so a single load cannot pair the Bayer mode of one choice
// with the method of another.
std::atomic<TOrvoLoadOptions> OrvoLoadOptions{TOrvoLoadOptions{}};

namespace {

// The smallest width and height SizeTest accepts: 16 x 16 passes, 15 x 400 does not.
constexpr int kMinSize = 16;

// With both settings at their defaults LoadOrvoRaw goes straight to FitsBranch for a FITS file;
// other settings make it look at the header cards first and try the mosaic branch.
bool IsDefault(const TOrvoLoadOptions& o) { return o.BayerMode == obmAuto && o.DebayerMethod == odmBilinear; }

// The pattern to demosaic with: the file's (auto), none (mono) or the named
// mode's, shifted by the column and row offsets.
std::string EffectivePattern(const std::string& filePattern, int xoff, int yoff, const TOrvoLoadOptions& options) {
  // Stays empty for mono mode, and in auto mode when the file's pattern is not a valid one;
  // DemosaicInto then keeps the plane as plain mono data.
  std::string p;
  if (options.BayerMode == obmAuto) {
    if (OrvoValidBayer(filePattern)) p = UpperCase(filePattern);
  } else if (options.BayerMode != obmMono) {
    p = OrvoBayerModeName(options.BayerMode);
    // A named mode describes the cell at the top left pixel of the loaded plane, so the file's
    // offsets must not shift it again.
    xoff = yoff = 0;
  }
  if (p.empty()) return p;
  std::string shifted(4, ' ');
  // Each place of the new cell takes the letter found xoff columns and yoff rows further on,
  // wrapping within the cell. RGGB with xoff 1 and yoff 0 reads p[1], p[0], p[3], p[2] and becomes
  // GRBG; with xoff 0 and yoff 1 it becomes GBRG.
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 2; ++c) shifted[static_cast<std::size_t>(r * 2 + c)] = p[static_cast<std::size_t>(((r + yoff) & 1) * 2 + ((c + xoff) & 1))];
  return shifted;
}

void DemosaicInto(TDoubleImage mosaic, const std::string& pattern, const TOrvoLoadOptions& options,
                  TOrvoRawImage& image) {
  // The offsets are 0 because EffectivePattern has already shifted the pattern. When the
  // demosaicing returns false, control falls through and the plane is kept as mono, so the load
  // still succeeds.
  if (!pattern.empty() && OrvoDebayerImage(mosaic, pattern, 0, 0, options.DebayerMethod, image.R, image.G, image.B)) {
    image.IsColour = true;
    return;
  }
  image.R = std::move(mosaic);
  image.G = TDoubleImage();
  image.B = TDoubleImage();
  image.IsColour = false;
}

double FitsSaturation(const TFitsHeader& h) {
  // A scale of 0 would map every stored value to BZero, so it counts as 1.
  const double s = h.BScale == 0.0 ? 1.0 : h.BScale;
  // The largest stored integer turned into image units. For 16 bits with BScale 1 and BZero 32768
  // this is 32767 + 32768 = 65535. Other sample formats, floating point among them, keep 0, which
  // means unknown, and so does a level that is not positive.
  double level = 0.0;
  if (h.Bitpix == 8) level = s * 255.0 + h.BZero;
  else if (h.Bitpix == 16) level = s * 32767.0 + h.BZero;
  else if (h.Bitpix == 32) level = s * 2147483647.0 + h.BZero;
  return level > 0.0 ? level : 0.0;
}

// The parity of a card value taken to the nearest integer (halves to even);
// any finite size is safe.
int CardParity(const TStringArray& cards, const char* name) {
  // A missing card counts as 0 and so as even. The fmod brings the value between -1 and 1 before
  // the cast, so a huge number cannot overflow the integer; -3 gives -1, whose lowest bit is 1,
  // hence odd.
  const double v = std::nearbyint(OrvoCardNumber(OrvoCardValue(cards, name)));
  return static_cast<int>(static_cast<long long>(std::fmod(v, 2.0)) & 1);
}

// A FITS plane with what is needed to read its colour cell. After ReadFitsMosaic both offsets are
// 0 or 1, and they have a meaning only when Pattern is not empty.
struct TFitsMosaic {
  TDoubleImage Plane;
  TFitsHeader Header;
  std::string Pattern;
  int XOff = 0;
  int YOff = 0;
};

bool ReadFitsMosaic(const std::string& fileName, TFitsMosaic& m, std::string& message) {
  if (!LoadFitsImage(fileName, m.Plane, m.Header)) {
    message = "Cannot read the FITS file " + ExtractFileName(fileName) + ".";
    return false;
  }
  m.Pattern = UpperCase(m.Header.BayerPattern);
  // Plain mono data needs no offsets, which spares reading the header a second time.
  if (m.Pattern.empty()) return true;
  TStringArray cards;
  // The result is not tested: cards that were not read count as missing, which leaves their offset
  // at 0.
  OrvoReadFitsCards(fileName, cards);
  m.XOff = CardParity(cards, "XBAYROFF");
  m.YOff = CardParity(cards, "YBAYROFF");
  // The reader has turned a bottom-up image upside down.
  if (SameText(m.Header.RowOrder, "BOTTOM-UP")) m.YOff += m.Plane.Height() - 1;
  // Only the parity matters in a cell of two rows and columns. Flipping 1000 rows adds 999 and
  // turns a row offset of 0 into 1; flipping 1001 rows adds 1000 and changes nothing.
  m.XOff &= 1;
  m.YOff &= 1;
  return true;
}

// A reader's refusal as the loader reports it: the file's name first.
bool Refused(const std::string& fileName, std::string& message) {
  // The name is added only when the message does not start with it already, so it is not shown
  // twice. The result is false in every case, which lets a caller report and leave in one
  // statement.
  const std::string name = ExtractFileName(fileName) + ": ";
  if (message.rfind(name, 0) != 0) message = name + message;
  return false;
}

// Looks at R alone and runs after the planes are in place, so a refused image still holds them.
bool SizeTest(const TOrvoRawImage& image, std::string& message) {
  if (image.R.Width() < kMinSize || image.R.Height() < kMinSize) {
    message = "The image is too small.";
    return false;
  }
  return true;
}

bool XisfBranch(const std::string& fileName, const TOrvoLoadOptions& options, TOrvoRawImage& image,
                std::string& message) {
  TXisfImage x;
  if (!LoadXisf(fileName, x, message)) return Refused(fileName, message);
  image.Saturation = x.SaturationLevel;
  // With one or two channels only the first plane is used, and it may be a Bayer mosaic. From
  // three channels on, the first three are taken as red, green and blue and further ones are
  // ignored.
  if (x.ChannelCount < 3) {
    DemosaicInto(std::move(x.Planes[0]), EffectivePattern(x.BayerPattern, 0, 0, options), options, image);
  } else {
    image.R = std::move(x.Planes[0]);
    image.G = std::move(x.Planes[1]);
    image.B = std::move(x.Planes[2]);
    image.IsColour = true;
  }
  image.Info = Format("XISF %d x %d, %d channel(s)", x.Width, x.Height, x.ChannelCount);
  // Only the text before the first colon is shown: "zlib:1000" gives "zlib". Without a colon find
  // returns npos and substr takes the whole text.
  if (!x.Compression.empty()) image.Info += ", " + x.Compression.substr(0, x.Compression.find(':'));
  if (!x.BayerPattern.empty()) image.Info += ", CFA " + x.BayerPattern;
  return SizeTest(image, message);
}

bool RawBranch(const std::string& fileName, const TOrvoLoadOptions& options, TOrvoRawImage& image,
               std::string& message) {
  TOrvoCameraRaw raw;
  if (!LoadCameraRaw(fileName, raw, message)) return Refused(fileName, message);
  image.Saturation = raw.Saturation;
  // LoadCameraRaw delivers either a mosaic or three developed planes, and this flag tells which
  // members are filled. The pattern belongs to the plane's top left pixel, so no offsets are
  // passed.
  if (raw.IsMosaic) {
    DemosaicInto(std::move(raw.Mosaic), EffectivePattern(raw.BayerPattern, 0, 0, options), options, image);
  } else {
    image.R = std::move(raw.R);
    image.G = std::move(raw.G);
    image.B = std::move(raw.B);
    image.IsColour = true;
  }
  image.Info = Format("RAW %s %d x %d", raw.Camera, raw.Width, raw.Height);
  if (raw.IsMosaic) image.Info += " " + raw.BayerPattern;
  // NaN marks a value the file does not give; its part of the line is then left out.
  if (!std::isnan(raw.ExposureTime)) image.Info += Format(", %g s", raw.ExposureTime);
  if (!std::isnan(raw.IsoSpeed)) image.Info += Format(", ISO %g", raw.IsoSpeed);
  return SizeTest(image, message);
}

bool FitsMosaicBranch(const std::string& fileName, const TOrvoLoadOptions& options, TOrvoRawImage& image,
                      std::string& message) {
  TFitsMosaic m;
  if (!ReadFitsMosaic(fileName, m, message)) return false;
  image.Saturation = FitsSaturation(m.Header);
  DemosaicInto(std::move(m.Plane), EffectivePattern(m.Pattern, m.XOff, m.YOff, options), options, image);
  image.Info = "FITS " + FitsInfoText(m.Header);
  // IsColour shows whether DemosaicInto really demosaiced; a plane kept as mono names no method.
  if (image.IsColour) image.Info += ", debayer " + OrvoDebayerMethodName(options.DebayerMethod);
  return SizeTest(image, message);
}

bool FitsBranch(const std::string& fileName, TOrvoRawImage& image, std::string& message) {
  TDoubleImage plane;
  TFitsHeader header;
  if (!LoadFitsImage(fileName, plane, header)) {
    message = "Cannot read the FITS file " + ExtractFileName(fileName) + ".";
    return false;
  }
  const std::string pattern = UpperCase(Trim(header.BayerPattern));
  // Two planes are loaded as mono whatever the pattern says, and so is a single plane without a
  // valid pattern. Three or more planes and Bayer data go to the colour reader.
  if (header.Naxis3 < 3 && (header.Naxis3 > 1 || !OrvoValidBayer(pattern))) {
    image.R = std::move(plane);
    image.IsColour = false;
  } else {
    // The colour reader opens the file again. Its header then replaces the first one, so that
    // saturation and info line are taken from the same read as the planes.
    TFitsRGBImage rgb;
    TFitsHeader colourHeader;
    TFitsColorInfo info;
    if (!LoadFitsColorImage(fileName, rgb, colourHeader, info, DefaultFitsColorOptions())) {
      message = "Cannot read the colour FITS file " + ExtractFileName(fileName) + ".";
      return false;
    }
    image.R = std::move(rgb.R);
    image.G = std::move(rgb.G);
    image.B = std::move(rgb.B);
    image.IsColour = true;
    header = colourHeader;
  }
  image.Saturation = FitsSaturation(header);
  if (!SizeTest(image, message)) return false;
  image.Info = "FITS " + FitsInfoText(header);
  return true;
}

// NAXIS3 of the header cards, 1 when missing or no number; false when the
// cards cannot be read.
bool FitsPlaneCount(const std::string& fileName, int& planes) {
  // On failure planes keeps the caller's value; LoadOrvoRaw then turns to FitsBranch, which
  // reports an unreadable file itself.
  TStringArray cards;
  if (!OrvoReadFitsCards(fileName, cards)) return false;
  planes = StrToIntDef(Trim(OrvoCardValue(cards, "NAXIS3")), 1);
  return true;
}

}  // namespace

bool LoadOrvoRaw(const std::string& fileName, TOrvoRawImage& image, std::string& message) {
  image = TOrvoRawImage{};
  message.clear();
  const TOrvoLoadOptions options = OrvoLoadOptions.load();
  if (!OrvoFileExists(fileName)) {
    message = "File not found: " + fileName;
    return false;
  }
  const std::string extension = LowerCase(ExtractFileExt(fileName));
  try {
    // The tests run from XISF over camera RAW to FITS, and the first match decides. What none of
    // them claims goes to the raster reader, which refuses extensions it does not support.
    if (IsXisfFile(fileName)) return XisfBranch(fileName, options, image, message);
    if (IsCameraRawFile(fileName)) return RawBranch(fileName, options, image, message);
    if (!IsFitsFile(fileName)) return ReadRasterImage(fileName, extension, image, message);
    int planes = 1;
    // The order of the conditions matters: default options skip the extra header read, and planes
    // is compared only after it was read.
    if (!IsDefault(options) && FitsPlaneCount(fileName, planes) && planes < 3)
      return FitsMosaicBranch(fileName, options, image, message);
    return FitsBranch(fileName, image, message);
  } catch (const std::exception& e) {
    // A branch may have filled some planes before the exception, so the image is emptied again.
    image = TOrvoRawImage{};
    message = ExtractFileName(fileName) + ": " + e.what();
    return false;
  }
}

bool LoadOrvoMosaic(const std::string& fileName, TDoubleImage& mosaic, std::string& pattern, double& saturation,
                    std::string& message) {
  mosaic = TDoubleImage();
  pattern.clear();
  saturation = 0.0;
  message.clear();
  const TOrvoLoadOptions options = OrvoLoadOptions.load();
  const std::string name = ExtractFileName(fileName);
  std::string filePattern;
  int xoff = 0, yoff = 0;
  try {
    // The first three kinds are read directly and not through LoadOrvoRaw, which would demosaic a
    // Bayer file and lose the single plane wanted here.
    if (IsXisfFile(fileName)) {
      TXisfImage x;
      if (!LoadXisf(fileName, x, message)) return Refused(fileName, message);
      if (x.ChannelCount >= 3) {
        message = name + Format(": colour image (%d channels)", x.ChannelCount);
        return false;
      }
      mosaic = std::move(x.Planes[0]);
      filePattern = x.BayerPattern;
      saturation = x.SaturationLevel;
    } else if (IsCameraRawFile(fileName)) {
      TOrvoCameraRaw raw;
      if (!LoadCameraRaw(fileName, raw, message)) return Refused(fileName, message);
      if (!raw.IsMosaic) {
        message = name + ": not a Bayer sensor";
        return false;
      }
      mosaic = std::move(raw.Mosaic);
      filePattern = raw.BayerPattern;
      saturation = raw.Saturation;
    } else if (IsFitsFile(fileName)) {
      TFitsMosaic m;
      if (!ReadFitsMosaic(fileName, m, message)) return false;
      if (m.Header.Naxis3 >= 3) {
        message = name + ": colour planes";
        return false;
      }
      mosaic = std::move(m.Plane);
      filePattern = m.Pattern;
      xoff = m.XOff;
      yoff = m.YOff;
      saturation = FitsSaturation(m.Header);
    } else {
      // Raster files carry no pattern and LoadOrvoRaw does not demosaic them. filePattern stays
      // empty, so only a named Bayer mode gives such a plane a pattern.
      TOrvoRawImage image;
      if (!LoadOrvoRaw(fileName, image, message)) return false;
      if (image.IsColour) {
        message = name + ": colour image";
        return false;
      }
      mosaic = std::move(image.R);
      saturation = image.Saturation;
    }
    pattern = EffectivePattern(filePattern, xoff, yoff, options);
    return true;
  } catch (const std::exception& e) {
    mosaic = TDoubleImage();
    pattern.clear();
    message = name + ": " + e.what();
    return false;
  }
}

bool SelectOrvoChannel(const TOrvoRawImage& image, TOrvoChannel channel, TDoubleImage& plane, TOrvoChannel& used) {
  plane = TDoubleImage();
  used = channel;
  // On each false return plane is empty and used repeats the requested channel.
  if (image.R.Width() == 0) return false;
  if (!image.IsColour) {
    plane = image.R;
    used = ocLuminance;
    return true;
  }
  // Luminance and the other planes are read at R's pixels.
  if (!image.G.SameSize(image.R) || !image.B.SameSize(image.R)) return false;
  if (channel == ocAuto) {
    const TDoubleImage* planes[3] = {&image.R, &image.G, &image.B};
    const TOrvoChannel names[3] = {ocRed, ocGreen, ocBlue};
    // Green is the answer if no spread can be compared.
    used = ocGreen;
    // NaN means that no spread has been taken yet. The strict comparison below keeps the earlier
    // plane on a tie: spreads of 120, 300 and 300 choose green, not blue.
    double best = std::nan("");
    for (int c = 0; c < 3; ++c) {
      const double spread = OrvoImagePercentile(*planes[c], 99.5) - OrvoImagePercentile(*planes[c], 5.0);
      if (std::isnan(spread)) continue;
      if (std::isnan(best) || spread > best) {
        best = spread;
        used = names[c];
      }
    }
  }
  // Red and numbers outside the enumeration both end in the default case and give R; used then
  // keeps the number as it came.
  switch (used) {
    case ocLuminance: {
      const int w = image.R.Width(), h = image.R.Height();
      // The weights 0.299, 0.587 and 0.114 add up to 1, so a grey pixel keeps its value and the
      // result stays on the scale of the planes.
      plane = TDoubleImage(w, h, 0.0);
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          plane[y][x] = 0.299 * image.R[y][x] + 0.587 * image.G[y][x] + 0.114 * image.B[y][x];
      break;
    }
    case ocGreen: plane = image.G; break;
    case ocBlue: plane = image.B; break;
    default: plane = image.R; break;
  }
  return true;
}

std::string OrvoChannelName(TOrvoChannel channel) {
  switch (channel) {
    case ocAuto: return "auto";
    case ocLuminance: return "luminance";
    case ocRed: return "red";
    case ocGreen: return "green";
    case ocBlue: return "blue";
  }
  return "?";
}

std::string OrvoImageFileFilter() {
  // Labels and pattern lists alternate between the bars. IsCameraRawFile accepts more extensions
  // than the RAW list shows, such as .srf and .3fr; those files are reached through the last
  // entry.
  return "Images|*.fits;*.fit;*.fts;*.xisf;*.png;*.tif;*.tiff;*.jpg;*.jpeg;*.bmp;*.cr2;*.cr3;*.nef;*.arw;*.dng;*.orf;"
         "*.rw2;*.raf;*.pef;*.srw|FITS|*.fits;*.fit;*.fts|XISF|*.xisf|RAW|*.cr2;*.cr3;*.crw;*.nef;*.nrw;*.arw;*.dng;"
         "*.orf;*.rw2;*.raf;*.pef;*.srw|All files|*";
}
