// Master frames of the photometric calibration: loading calibration files,
// combining the files of one kind, and building one master set.
#include <algorithm>
#include <cmath>
#include <utility>

#include "FrameCalibration.h"
#include "OrvoCalibration.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "RasterImage16.h"
#include "RoddierCore.h"

namespace {

// The lower-case form is for a kind name in the middle of a message, where LoadPreparedFrame puts
// it after "and the".
std::string KindLower(TCalibrationFrameKind kind) { return LowerCase(CalibrationFrameKindName(kind)); }

std::string UnsupportedFileMessage(const std::string& path) {
  return ExtractFileName(path) + ": calibration frames must be FITS, PNG or TIFF files.";
}

int PlaneWidth(const TPlanes& p) { return p.empty() ? 0 : p[0].Width(); }
int PlaneHeight(const TPlanes& p) { return p.empty() ? 0 : p[0].Height(); }

// Every later file of a kind must match its first file (Planes planes of
// W x H pixels).
void CheckFrameSize(const TPlanes& frame, std::size_t planes, int w, int h, TCalibrationFrameKind kind,
                    const std::vector<std::string>& files, std::size_t f) {
  if (frame.size() == planes && PlaneWidth(frame) == w && PlaneHeight(frame) == h) return;
  throw EOrvoError(Format("%s %s: %d x %d px differs from %s (%d x %d px).", CalibrationFrameKindName(kind),
                          ExtractFileName(files[f]), PlaneWidth(frame), PlaneHeight(frame), ExtractFileName(files[0]),
                          w, h));
}

// Plane count and size of the first non-empty master (no pixels kept).
struct TMasterSize {
  std::size_t Planes = 0;
  int Width = 0;
  int Height = 0;
};

// The masters of all kinds must share one size; the first non-empty set is
// the reference.
void CheckCommonSize(const TPlanes& planes, const char* name, TMasterSize& reference) {
  // A kind without files passes unchecked and does not become the reference, so the first kind
  // that has planes sets the size for those checked after it.
  if (planes.empty()) return;
  // A plane count of 0 marks the reference as still unset; a non-empty set has at least one plane,
  // so the two cases cannot be confused.
  if (reference.Planes == 0) {
    reference = TMasterSize{planes.size(), PlaneWidth(planes), PlaneHeight(planes)};
    return;
  }
  if (planes.size() != reference.Planes || PlaneWidth(planes) != reference.Width ||
      PlaneHeight(planes) != reference.Height)
    throw EOrvoError(Format("The %s (%s) and the other calibration frames (%d x %d px) differ in size.", name,
                            PlaneSizeText(planes), reference.Width, reference.Height));
}

// Moves the three images instead of copying their pixels and fixes the plane order of colour
// frames: index 0 is R, 1 is G, 2 is B. The source must not be used for its pixels afterwards.
TPlanes FromRGB(TFitsRGBImage&& rgb) {
  TPlanes planes;
  planes.reserve(3);
  planes.push_back(std::move(rgb.R));
  planes.push_back(std::move(rgb.G));
  planes.push_back(std::move(rgb.B));
  return planes;
}

// Copies the band's rows of Frame into the sample buffer, file F of N.
void StoreBandSamples(const TPlanes& frame, int y0, int y1, int rowsPerBand, int width, int n, int f,
                      std::vector<float>& buffer) {
  // The file index runs fastest in the buffer, so the n samples of one pixel lie side by side and
  // CombineFrameKind can walk them with one pointer. With n = 3, width 4 and rowsPerBand 2, file 1
  // of plane 1, second band row, x = 2 goes to ((1 * 2 + 1) * 4) * 3 + 1 + 2 * 3 = 43.
  for (std::size_t p = 0; p < frame.size(); ++p)
    for (int y = y0; y < y1; ++y) {
      const double* row = frame[p][y];
      float* dst = buffer.data() + ((p * rowsPerBand + (y - y0)) * static_cast<std::size_t>(width)) * n + f;
      for (int x = 0; x < width; ++x) dst[static_cast<std::size_t>(x) * n] = static_cast<float>(row[x]);
    }
}

}  // namespace

// Splits the rows into bands by dividing the size of all samples by the budget, rounded up. One
// plane of 4000 x 3000 px from 10 files takes 480,000,000 bytes; a budget of 100,000,000 gives 5
// bands of 600 rows.
void MedianBandPlan(int planes, int files, int width, int height, std::int64_t budgetBytes, int& bands,
                    int& rowsPerBand) {
  bands = 1;
  rowsPerBand = std::max(height, 1);
  // Without rows the plan stays at one band of one row; going on would clamp b to 0 and divide by
  // it.
  if (height <= 0) return;
  // The first operand is 64 bits wide, so the whole product is computed in 64 bits. The 4 is the
  // size of one float sample in the buffer of CombineFrameKind.
  const std::int64_t bytes = std::int64_t{planes} * files * width * height * 4;
  const std::int64_t budget = std::max<std::int64_t>(budgetBytes, 1);
  std::int64_t b = (bytes + budget - 1) / budget;
  if (b < 1) b = 1;
  if (b > height) b = height;  // a band holds at least one row
  rowsPerBand = static_cast<int>((height + b - 1) / b);
  // Counted again from the rounded-up row count, because fewer bands may do: 10 rows in 6 planned
  // bands give 2 rows per band and so only 5 bands. Keeping 6 would leave a last band that starts
  // past the image.
  bands = (height + rowsPerBand - 1) / rowsPerBand;
}

TFitsRGBImage LoadColorRasterFrame(const std::string& path) {
  const std::string ext = LowerCase(ExtractFileExt(path));
  // Checked before decoding, so that a file of another type gets the message naming the accepted
  // formats and not a decoder's reason.
  if (ext != ".png" && ext != ".tif" && ext != ".tiff") throw EOrvoError(UnsupportedFileMessage(path));
  TRaster16 raster;
  // A failed allocation is a reason too.
  std::string reason;
  if (DecodeRaster16(path, raster, reason) != rdDecoded) throw EOrvoError(ExtractFileName(path) + ": " + reason + ".");
  TFitsRGBImage image;
  image.R = CreateImage(raster.Width, raster.Height, 0.0);
  image.G = CreateImage(raster.Width, raster.Height, 0.0);
  image.B = CreateImage(raster.Width, raster.Height, 0.0);
  const int ch = raster.Channels;
  // The samples are interleaved and the rows follow each other without padding, so one pointer
  // that advances by the channel count runs through the whole image.
  const std::uint16_t* s = raster.Samples.data();
  for (int y = 0; y < raster.Height; ++y)
    for (int x = 0; x < raster.Width; ++x, s += ch) {
      image.R[y][x] = static_cast<float>(s[0]) / 257.0f;
      image.G[y][x] = static_cast<float>(ch >= 3 ? s[1] : s[0]) / 257.0f;
      image.B[y][x] = static_cast<float>(ch >= 3 ? s[2] : s[0]) / 257.0f;
    }
  return image;
}

// Returns three planes for colour and one for mono, whatever the file type. FITS files are
// recognised first; everything else goes to the raster decoders.
TPlanes LoadCalibrationFile(const std::string& path, bool colour, const TFitsColorOptions& options, double& exposure) {
  // Only the FITS branch sets an exposure. For raster files it stays 0, and for a dark exposure of
  // 0 DarkScaleFactor returns 1, so such a dark is used unscaled.
  exposure = 0.0;
  if (!OrvoFileExists(path)) throw EOrvoError("Calibration file not found: " + path);
  if (IsFitsFile(path)) {
    TFitsHeader header;
    TPlanes planes;
    if (colour) {
      TFitsRGBImage rgb;
      TFitsColorInfo info;
      if (!LoadFitsColorImage(path, rgb, header, info, options))
        throw EOrvoError("Failed to load calibration FITS " + ExtractFileName(path));
      planes = FromRGB(std::move(rgb));
    } else {
      TDoubleImage image;
      if (!LoadFitsImage(path, image, header))
        throw EOrvoError("Failed to load calibration FITS " + ExtractFileName(path));
      planes.push_back(std::move(image));
    }
    exposure = header.Exposure;
    return planes;
  }
  if (colour) return FromRGB(LoadColorRasterFrame(path));
  TDoubleImage image;
  std::string info;
  // False means a foreign format or a variant that is not supported; a damaged or too small image
  // has already thrown inside the call with its own reason.
  if (!TryLoadRasterImage16(path, image, info)) throw EOrvoError(UnsupportedFileMessage(path));
  TPlanes planes;
  planes.push_back(std::move(image));
  return planes;
}

// Loads one file, subtracts the offset if there is one and, for flats, divides each plane by its
// own median. The offset has to go first: the level must measure the light alone, or the ratio
// between bright and dark pixels would be wrong. Levels gets one entry per plane, 0 when nothing
// is normalised.
TPlanes LoadPreparedFrame(const std::string& path, TCalibrationFrameKind kind, bool colour,
                          const TFitsColorOptions& options, const TPlanes& offset, bool normalise, double& exposure,
                          TLevelArray& levels) {
  TPlanes planes = LoadCalibrationFile(path, colour, options, exposure);
  levels.assign(planes.size(), 0.0);
  if (!offset.empty()) {
    if (!SamePlaneSize(planes, offset))
      throw EOrvoError(Format("The flat dark / bias (%s) and the %s %s (%s) differ in size.", PlaneSizeText(offset),
                              KindLower(kind), ExtractFileName(path), PlaneSizeText(planes)));
    SubtractPlanes(planes, offset);
  }
  if (normalise) {
    for (std::size_t p = 0; p < planes.size(); ++p) {
      const double level = MedianOfSample(planes[p]);
      // Written as a negation so that NaN is refused as well. MedianOfSample returns 0 for a plane
      // without finite pixels, which ends here too.
      if (!(level > 0.0))
        throw EOrvoError(Format(
            "%s %s: the level (median %.4g) is not positive - flat dark brighter than the flat, or an empty flat?",
            CalibrationFrameKindName(kind), ExtractFileName(path), level));
      levels[p] = level;
      // Brings flats of different brightness to a common level of 1 before they are combined: with
      // a median of 20000, a pixel of 18000 becomes 0.9.
      const double factor = 1.0 / level;
      for (double& v : planes[p]) v *= factor;
    }
  }
  return planes;
}

// One file is returned as it is, two are averaged, three or more go through a banded median. Every
// file is prepared by LoadPreparedFrame before it is combined. Levels returns the mean of the
// files' levels, and exposure is that of the first file; the exposures of later files are read but
// dropped. No files give an empty result and an empty note.
TPlanes CombineFrameKind(const TFrameCalibrationSettings& settings, TCalibrationFrameKind kind, bool colour,
                         const TFitsColorOptions& options, const TPlanes& offset, bool normalise, std::string& note,
                         double& exposure, TLevelArray& levels, std::int64_t budgetBytes) {
  note.clear();
  levels.clear();
  exposure = 0.0;
  const std::vector<std::string>& files = settings.Files[kind];
  const int n = static_cast<int>(files.size());
  if (n == 0) return {};

  TLevelArray frameLevels;
  double frameExposure = 0.0;
  // The first file sets the plane count and size that CheckFrameSize demands of the others.
  TPlanes first = LoadPreparedFrame(files[0], kind, colour, options, offset, normalise, exposure, frameLevels);
  const std::size_t planeCount = first.size();
  const int w = PlaneWidth(first);
  const int h = PlaneHeight(first);
  levels.assign(planeCount, 0.0);
  AddLevels(levels, frameLevels);

  if (n == 1) {
    note = "1 file";
    return first;
  }
  // A median of two values is their mean anyway, so this case works in place in double precision
  // and needs no sample buffer.
  if (n == 2) {
    TPlanes second = LoadPreparedFrame(files[1], kind, colour, options, offset, normalise, frameExposure, frameLevels);
    CheckFrameSize(second, planeCount, w, h, kind, files, 1);
    AddLevels(levels, frameLevels);
    for (std::size_t p = 0; p < planeCount; ++p) {
      double* a = first[p].Data();
      const double* b = second[p].Data();
      for (std::size_t i = 0; i < first[p].Size(); ++i) a[i] = (a[i] + b[i]) * 0.5;
    }
    for (double& l : levels) l /= 2.0;
    note = "2 files, mean";
    return first;
  }

  // Three or more files: per-pixel median of 32-bit samples, in row bands so
  // that the samples never take more than the budget; each file is read
  // once per band.
  int bands = 1;
  int rowsPerBand = h;
  MedianBandPlan(static_cast<int>(planeCount), n, w, h, budgetBytes, bands, rowsPerBand);
  TPlanes result(planeCount);
  for (auto& plane : result) plane = CreateImage(w, h, 0.0);
  // Sized for a full band; a shorter last band uses only the leading rows of each plane's part.
  std::vector<float> buffer(planeCount * static_cast<std::size_t>(rowsPerBand) * w * n);
  std::vector<float> scratch(n);
  for (int b = 0; b < bands; ++b) {
    const int y0 = b * rowsPerBand;
    const int y1 = std::min(h, y0 + rowsPerBand);
    for (int f = 0; f < n; ++f) {
      TPlanes frame;
      // The first file is already in memory, so the first band takes it over. After the move it is
      // empty, and later bands load file 0 again like the others.
      if (b == 0 && f == 0) {
        frame = std::move(first);
      } else {
        frame = LoadPreparedFrame(files[f], kind, colour, options, offset, normalise, frameExposure, frameLevels);
        CheckFrameSize(frame, planeCount, w, h, kind, files, f);
        // Later bands load the same files again; adding their levels each time would count every
        // file once per band. The level of file 0 was added before the loop.
        if (b == 0) AddLevels(levels, frameLevels);
      }
      StoreBandSamples(frame, y0, y1, rowsPerBand, w, n, f, buffer);
    }
    for (std::size_t p = 0; p < planeCount; ++p)
      for (int y = y0; y < y1; ++y) {
        double* out = result[p][y];
        const float* src = buffer.data() + ((p * rowsPerBand + (y - y0)) * static_cast<std::size_t>(w)) * n;
        for (int x = 0; x < w; ++x, src += n) {
          // MedianOfValues reorders the vector it is given, so each pixel's n samples are copied
          // to the scratch vector, which is reused to avoid an allocation per pixel.
          std::copy(src, src + n, scratch.begin());
          out[x] = MedianOfValues(scratch, n);
        }
      }
  }
  for (double& l : levels) l /= n;
  note = Format("%d files, median", n);
  if (bands > 1) note += Format(" in %d bands (each file read %d times)", bands, bands);
  return result;
}

// Joins path and change stamp of each file in list order, so adding, removing, reordering or
// rewriting a file gives another signature. A file without a stamp is entered as -1, so its
// appearing later changes the key too.
std::string FileListSignature(const std::vector<std::string>& files) {
  std::string sig;
  for (const std::string& path : files) {
    // Modification time to the nanosecond with the size, so that a frame
    // rewritten within one second still changes the key.
    const std::string stamp = OrvoFileChangeStamp(path);
    sig += path + "@" + (stamp.empty() ? std::string("-1") : stamp) + "|";
  }
  return sig;
}

// The colour layout and Bayer settings enter the key only for colour masters; changing them leaves
// mono masters valid.
std::string MasterSignature(const TFrameCalibrationSettings& settings, bool colour, const TFitsColorOptions& options) {
  std::string sig = colour ? Format("C%d/%s/%d/%d;", static_cast<int>(options.Layout), options.BayerPattern,
                                    options.XBayerOffset, options.YBayerOffset)
                           : std::string("M;");
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds)
    sig += CalibrationFrameKindKey(kind) + ":" + FileListSignature(settings.Files[kind]);
  return sig;
}

// Works in place on the planes both sets have. The callers compare the plane counts beforehand;
// the size check here covers each pair before its pixels are touched.
void SubtractPlanes(TPlanes& a, const TPlanes& b) {
  for (std::size_t p = 0; p < a.size() && p < b.size(); ++p) {
    if (!a[p].SameSize(b[p]))
      throw EOrvoError(Format("Cannot subtract a %d x %d px frame from a %d x %d px frame.", b[p].Width(),
                              b[p].Height(), a[p].Width(), a[p].Height()));
    double* x = a[p].Data();
    const double* y = b[p].Data();
    for (std::size_t i = 0; i < a[p].Size(); ++i) x[i] -= y[i];
  }
}

std::string PlaneSizeText(const TPlanes& planes) {
  return Format("%d x %d px", PlaneWidth(planes), PlaneHeight(planes));
}

// Plane 0 stands for the size of the whole set; two empty sets count as equal.
bool SamePlaneSize(const TPlanes& a, const TPlanes& b) {
  return a.size() == b.size() && PlaneWidth(a) == PlaneWidth(b) && PlaneHeight(a) == PlaneHeight(b);
}

// The caller sizes the sums first; entries beyond the shorter array are ignored, so an empty sum
// array stays empty.
void AddLevels(TLevelArray& sums, const TLevelArray& levels) {
  for (std::size_t i = 0; i < sums.size() && i < levels.size(); ++i) sums[i] += levels[i];
}

// Rebuilds a master set unless its signature still matches. The order matters: bias and dark come
// first, then the bias is taken out of the dark, and the flat needs its offset, either flat dark
// or bias, before it can be normalised and turned into a gain.
void BuildMasterSet(const TFrameCalibrationSettings& settings, bool colour, const TFitsColorOptions& options,
                    TMasterSet& masters) {
  const std::string sig = MasterSignature(settings, colour, options);
  if (masters.Valid && masters.Signature == sig) return;

  masters = TMasterSet{};
  for (TCalibrationFrameKind kind : kCalibrationFrameKinds)
    masters.FileCounts[kind] = static_cast<std::int32_t>(settings.Files[kind].size());

  TLevelArray levels;
  // Takes the exposures of flat dark and flat, which are not kept in the set.
  double exposure = 0.0;
  masters.Bias = CombineFrameKind(settings, cfkBias, colour, options, {}, false, masters.KindNotes[cfkBias],
                                  masters.BiasExposure, levels);
  masters.Dark = CombineFrameKind(settings, cfkDark, colour, options, {}, false, masters.KindNotes[cfkDark],
                                  masters.DarkExposure, levels);
  TMasterSize reference;
  // Run before the subtraction, so that a mismatch is reported with the names of the kinds.
  CheckCommonSize(masters.Bias, "bias", reference);
  CheckCommonSize(masters.Dark, "dark", reference);
  // With a bias the dark keeps only its thermal part, which can be scaled to
  // the image's exposure.
  if (!masters.Dark.empty() && !masters.Bias.empty()) SubtractPlanes(masters.Dark, masters.Bias);

  // Flat darks serve only the flats, so without a flat they are not even loaded, just mentioned in
  // the notes.
  if (!settings.Files[cfkFlat].empty()) {
    const TPlanes flatDark = CombineFrameKind(settings, cfkFlatDark, colour, options, {}, false,
                                              masters.KindNotes[cfkFlatDark], exposure, levels);
    CheckCommonSize(flatDark, "flat dark", reference);
    // Without flat darks the bias is the flats' offset (used in place, not copied).
    const TPlanes& flatOffset = flatDark.empty() ? masters.Bias : flatDark;
    if (flatDark.empty() && !masters.Bias.empty()) masters.KindNotes[cfkFlatDark] = "bias";
    if (flatOffset.empty()) masters.Notes += "flat without flat dark or bias (its offset stays in the flat); ";
    // FlatLevels receives the mean of the files' medians as measured before normalisation;
    // afterwards that brightness can no longer be read from the flat.
    TPlanes flat = CombineFrameKind(settings, cfkFlat, colour, options, flatOffset, true, masters.KindNotes[cfkFlat],
                                    exposure, masters.FlatLevels);
    masters.Gain.resize(flat.size());
    for (std::size_t p = 0; p < flat.size(); ++p) {
      double level = 0.0;
      int low = 0;
      masters.Gain[p] = FlatGainFromFlat(flat[p], level, low);
      // Summed over the planes: a pixel that is too dark in all three colours counts three times.
      masters.LowGainPixels += low;
    }
    if (masters.LowGainPixels > 0)
      masters.Notes +=
          Format("%d flat pixels below %.0f %% of the level left uncorrected; ", masters.LowGainPixels, 5.0);
  } else if (!settings.Files[cfkFlatDark].empty()) {
    masters.Notes += "flat dark ignored (no flat); ";
  }
  CheckCommonSize(masters.Gain, "flat", reference);
  if (masters.Dark.empty() && masters.Bias.empty() && !masters.Gain.empty())
    masters.Notes += "no dark or bias (the image offset is divided by the flat too); ";

  masters.Width = reference.Width;
  masters.Height = reference.Height;
  // Signature and Valid are set last, after every step that can throw, so a build that fails
  // midway is not marked as finished.
  masters.Signature = sig;
  masters.Valid = true;
}
