// Diagnostic dumps of a multi-plane fit: data, model and residual of every
// plane as FITS images and the geometry as text, for a look outside the
// program.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>

#include "DiffractionSolver.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

namespace {

// A failed write raises, which ends the dump at that file and leaves the files written before it
// on disk.
void WriteFileOrRaise(const std::string& fileName, const std::string& bytes) {
  if (!OrvoWriteWholeFile(fileName, bytes)) throw EOrvoError("Cannot create file " + fileName);
}

// FITS header records are exactly 80 characters, filled with spaces. The resize would also cut a
// longer text, so a card must fit into 80 characters with its comment.
std::string Card(const std::string& text) {
  std::string card = text;
  card.resize(80, ' ');
  return card;
}

}  // namespace

void WriteDumpFits(const std::string& fileName, const TDoubleImage& image) {
  const std::int32_t width = image.Width(), height = image.Height();
  std::string bytes = Card("SIMPLE  =                    T") + Card("BITPIX  =                  -64") +
                      Card("NAXIS   =                    2") + Card(Format("NAXIS1  = %20d", width)) +
                      Card(Format("NAXIS2  = %20d", height)) +
                      Card("ROWORDER= 'TOP-DOWN'           / first row = top of the image") + Card("END");
  // The seven cards take 560 bytes. FITS data starts on a 2880-byte boundary, so the rest of the
  // header block is filled with spaces, not zeros.
  bytes.resize(2880, ' ');
  bytes.reserve(bytes.size() + static_cast<std::size_t>(width) * height * 8 + 2880);
  for (std::int32_t r = 0; r < height; ++r)
    for (std::int32_t c = 0; c < width; ++c) {
      std::uint64_t bits = 0;
      const double v = image[r][c];
      std::memcpy(&bits, &v, 8);
      // FITS stores numbers with the most significant byte first. Shifting the integer gives that
      // order on any host: 1.0 is written as 3F F0 followed by six zero bytes.
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
    }
  // The data part must fill whole blocks too, here with zeros: a 100 x 100 image gives 2880 +
  // 80000 = 82880 bytes, and 640 more make 29 blocks.
  if (bytes.size() % 2880 != 0) bytes.resize(bytes.size() + 2880 - bytes.size() % 2880, '\0');
  WriteFileOrRaise(fileName, bytes);
}

// The models are computed anew from the coefficients the solver holds at the time of the call, so
// its planes must already be prepared and its propagator and objective in place.
void DumpPlanes(const std::string& folder, TSolver& solver, const TMeasurementPlaneArray& planes,
                const TIntArray& fitPlanes) {
  std::error_code ignored;  // a folder that cannot be made shows at the first file
  std::filesystem::create_directories(folder, ignored);
  const std::string path = OrvoIncludeTrailingSlash(folder);
  std::string lines;
  for (std::int32_t k = 0; k < solver.Propagator->GetPlaneCount(); ++k) {
    TDoubleImage model;
    double alpha = 0.0, background = 0.0;
    solver.Objective->PlaneModel(k, solver.Coefficients, model, alpha, background);
    const TPreparedPlane& prepared = solver.Prepared[k];
    TDoubleImage residual(model.Width(), model.Height(), 0.0);
    for (std::int32_t r = 0; r < model.Height(); ++r)
      for (std::int32_t c = 0; c < model.Width(); ++c) {
        // Scaled in place before the residual is taken, so both dumps are in the units of the
        // data: a raw 3 with alpha 2 and background 10 becomes 16, and data of 18 leaves a
        // residual of 2.
        model[r][c] = alpha * model[r][c] + background;
        // NaN keeps a masked pixel from looking like a perfect fit, which a zero would.
        residual[r][c] = prepared.Valid[r][c] ? prepared.Data[r][c] - model[r][c]
                                              : std::numeric_limits<double>::quiet_NaN();
      }
    const std::string stem = path + Format("plane%d_", k + 1);
    WriteDumpFits(stem + "data.fits", prepared.Data);
    WriteDumpFits(stem + "model.fits", model);
    WriteDumpFits(stem + "residual.fits", residual);
    const TPlaneGeometry& g = solver.Propagator->GetGeometry(k);
    // k counts the solver's planes, while fitPlanes gives the index of each in the measured
    // planes. An index out of range costs only the name.
    const std::string name =
        k < static_cast<std::int32_t>(fitPlanes.size()) && fitPlanes[k] >= 0 &&
                fitPlanes[k] < static_cast<std::int32_t>(planes.size())
            ? planes[fitPlanes[k]].Name
            : std::string();
    lines += Format("plane%d %s z=%s axis=%s,%s pitch=%s alpha=%s b=%s lambda=%s", k + 1, name, FloatToStr(g.ZMm),
                    FloatToStr(g.AxisX), FloatToStr(g.AxisY), FloatToStr(g.PitchXUm), FloatToStr(alpha),
                    FloatToStr(background), FloatToStr(g.WavelengthNm)) +
             "\n";
  }
  lines += "coefficients:\n";
  for (std::size_t j = 0; j < solver.ModeN.size() && j < solver.ModeM.size() && j < solver.Coefficients.size(); ++j)
    lines += Format("Z(%d,%d) %s", solver.ModeN[j], solver.ModeM[j], FloatToStr(solver.Coefficients[j])) + "\n";
  WriteFileOrRaise(path + "geometry.txt", lines);
}
