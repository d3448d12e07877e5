/*
 * Derives export settings from a result and its instrument data, and turns a wavefront map into
 * the text of a wavefront file. The options are checked first and the whole text is built in
 * memory, so a rejected input raises before the target file is touched.
 */
#include "DftFringeExport.h"

#include <algorithm>
#include <cmath>

#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

std::string WftNumber(double value) { return FormatFixed(value, 10); }

TDftFringeExportOptions DefaultDftFringeOptions(const TWavefrontResult& result, const TRoddierInstrument& instrument,
                                                const TRoddierCalibration& calibration) {
  TDftFringeExportOptions o;
  o.DiameterMm = instrument.ApertureMm;
  o.RocMm = 2 * instrument.FocalLengthMm;
  o.WavelengthNm = instrument.WavelengthNm;
  const int w = result.SORMap.Width(), h = result.SORMap.Height();
  // Pixel centres lie at whole coordinates, so a width of 100 has its centre at 49.5 and a width
  // of 101 at 50.
  o.CenterX = (w - 1) / 2.0;
  o.CenterY = (h - 1) / 2.0;
  double r = 0;
  if (h > 0 && result.Mask.SameSize(result.SORMap))
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (result.Mask[y][x] != 0) r = std::max(r, std::hypot(x - o.CenterX, y - o.CenterY));
  // The radius reaches the farthest mask pixel from the map centre. A mask that is empty, tiny or
  // of another size leaves r at 1 or below, and the calibrated disc radius is used.
  o.OuterRadiusPx = r > 1 ? r : calibration.DiscRadiusPx;
  o.ObstructionCenterX = o.CenterX;
  o.ObstructionCenterY = o.CenterY;
  o.ObstructionRadiusPx =
      calibration.Obstruction > 0 && calibration.Obstruction < 1 ? calibration.Obstruction * o.OuterRadiusPx : 0.0;
  o.UseSelectedMap = o.Autocollimation = o.WriteClosingLine = true;
  return o;
}

void ExportWavefrontToDftFringeWft(const std::string& fileName, const TWavefrontResult& result,
                                   const TDftFringeExportOptions& options) {
  // NaN fails these checks too: it would write a file DFTFringe cannot use.
  if (!(options.WavelengthNm > 0)) throw EOrvoError("Wavelength must be greater than zero for DFTFringe export.");
  if (!(options.OuterRadiusPx > 0)) throw EOrvoError("The outer pupil radius must be greater than zero.");
  const double r = options.OuterRadiusPx - 0.5;
  if (!(r > 1)) throw EOrvoError("The outer pupil radius is too small for DFTFringe export.");
  // The outer radius shrinks by half a pixel and the obstruction by the same ratio, which keeps
  // their proportion: 100 and 30 become 99.5 and 29.85.
  const double ro = options.ObstructionRadiusPx * r / options.OuterRadiusPx;
  if (!(options.DiameterMm > 0)) throw EOrvoError("The mirror/aperture diameter must be greater than zero.");
  const TDoubleImage& map = options.UseSelectedMap ? result.ModalMap : result.SORMap;
  const int w = map.Width(), h = map.Height();
  if (w <= 1 || h <= 1) throw EOrvoError("The wavefront map is unavailable or has invalid dimensions.");
  if (!result.Mask.SameSize(map)) throw EOrvoError("The mask dimensions do not match the exported map.");

  std::string text;
  // Room for 14 characters a sample: sign, one digit, point, ten decimals and the line break.
  // Longer numbers just make the string grow.
  text.reserve(static_cast<std::size_t>(w) * h * 14 + 256);
  text += IntToStr(w) + "\n" + IntToStr(h) + "\n";
  for (int y = h - 1; y >= 0; --y)
    for (int x = 0; x < w; ++x) {
      // Nanometres become waves: 316.4 at a wavelength of 632.8 is written as 0.5. Samples outside
      // the mask or not finite become zero instead of being skipped, because the reader needs w *
      // h values to match the two sizes in the header.
      double v = result.Mask[y][x] != 0 ? map[y][x] / options.WavelengthNm : 0.0;
      if (!std::isfinite(v)) v = 0.0;
      text += WftNumber(v);
      text += '\n';
    }
  text += "outside ellipse " + WftNumber(options.CenterX) + " " + WftNumber(options.CenterY) + " " + WftNumber(r) +
          " " + WftNumber(r) + "\n";
  if (ro > 0)
    text += "obstruction ellipse " + WftNumber(options.ObstructionCenterX) + " " +
            WftNumber(options.ObstructionCenterY) + " " + WftNumber(ro) + " " + WftNumber(ro) + "\n";
  text += "DIAM " + WftNumber(options.DiameterMm) + "\n";
  text += "ROC " + WftNumber(options.RocMm) + "\n";
  text += "Lambda " + WftNumber(options.WavelengthNm) + "\n";
  if (options.WriteClosingLine) text += "Do Not use null1\n";

  std::string error;
  if (!OrvoWriteCommittedFile(fileName, text, error)) throw EOrvoError(error);
}
