// Uses the installed suite image library the way another program of the
// suite would: its maths, an XISF file written and read back through the
// loader, the calibration lists in an INI file, and an error raised inside
// the library caught here. Exits 0 when everything answered as expected.
#include <OrvoSuiteImaging/OrvoCalibrationSuite.h>
#include <OrvoSuiteImaging/OrvoImageLoad.h>
#include <OrvoSuiteImaging/OrvoXisf.h>

#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

namespace {

int g_failures = 0;

// Counts a failure and carries on, so one run reports each check that failed instead of stopping
// at the first.
void Check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAILED: %s\n", what.c_str());
    ++g_failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Misuse exits with 2, which keeps it apart from the 1 of a failed check.
  if (argc != 2) {
    std::fprintf(stderr, "usage: suite_consumer <scratch folder>\n");
    return 2;
  }
  const std::string folder = std::string(argv[1]) + "/";

  double value = 0;
  Check(TryParseFloat(" 2,5 ", value) && value == 2.5, "TryParseFloat");
  // An even count has no middle value: sorted 1, 2, 3, 4 gives the mean of 2 and 3.
  Check(MedianOf({4, 1, 3, 2}) == 2.5, "MedianOf");
  // An RMS of wavelength / 2 pi is one radian of phase, so exp(-phase²) comes to exp(-1).
  Check(std::fabs(StrehlFromRMS(550 / (2 * std::numbers::pi), 550) - std::exp(-1.0)) < 1e-12, "StrehlFromRMS");

  TDoubleImage image = CreateImage(40, 24, 0.0);
  Check(ImageWidth(image) == 40 && ImageHeight(image) == 24, "CreateImage");
  // With x below 100 each pixel gets its own value, so a swapped or shifted axis shows. The
  // largest, 100 * 23 + 39 = 2339, is whole and fits 16 bits, so the comparison below can be
  // exact.
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < 40; ++x) image[y][x] = 100.0 * y + x;
  TXisfWriteOptions options = DefaultXisfWriteOptions();
  options.SampleFormat = xsUInt16;
  options.Codec = xcZlib;
  const std::string xisf = folder + "frame.xisf";
  WriteXisf(xisf, {image}, options, {"EXPTIME=2.5"});
  TOrvoRawImage raw;
  std::string message;
  Check(LoadOrvoRaw(xisf, raw, message), "LoadOrvoRaw: " + message);
  Check(!raw.IsColour && ImageWidth(raw.R) == 40 && raw.R[23][39] == 2339.0, "XISF pixels");
  // rfind from position 0 tests the prefix only; whatever follows the codec is free to vary.
  Check(raw.Info.rfind("XISF 40 x 24, 1 channel(s), zlib", 0) == 0, "XISF info: " + raw.Info);
  Check(OrvoImageExposures(xisf) == 2.5, "exposure keyword");
  Check(!LoadOrvoRaw(folder + "missing.fits", raw, message) && message == "File not found: " + folder + "missing.fits",
        "missing file: " + message);

  TOrvoCalibFiles files;
  files.Files[ockFlat] = {folder + "flat1.fits", folder + "flat2.fits"};
  TOrvoIniFile ini;
  WriteOrvoCalibIni(ini, "Calibration", folder, files);
  Check(ini.ReadString("Calibration", "Flat2", "") == "flat2.fits", "relative INI value");
  TOrvoCalibFiles back;
  ReadOrvoCalibIni(ini, "Calibration", folder, back);
  Check(OrvoCalibSame(files, back), "calibration lists read back");
  Check(OrvoCalibSummary("", files) == "flat 2 file(s)", "summary: " + OrvoCalibSummary("", files));

  bool raised = false;
  try {
    // The parent folders do not exist under the scratch folder. Only EOrvoError is caught: another
    // exception type would leave main and end the program.
    WriteXisf(folder + "no/such/folder/frame.xisf", {image}, options, {});
  } catch (const EOrvoError& e) {
    raised = !e.Message().empty();
  }
  Check(raised, "the writer's error caught as EOrvoError");

  // The install test searches the output for "all checks passed" besides reading the exit code, so
  // keep that wording.
  if (g_failures == 0) std::printf("suite image library: all checks passed\n");
  return g_failures == 0 ? 0 : 1;
}
