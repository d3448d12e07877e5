/*
 * Follows a multi-plane task from its text file to a finished reconstruction. Tasks built in
 * memory are saved, compared with a golden file, loaded again and saved once more, and handwritten
 * files show how odd, missing or out-of-range entries are read. The later tests turn a task into
 * measurement planes and a pupil through an image loader, and the last one runs the whole fit on
 * simulated images. The locale, the cancel flag and the environment are shared by the process, so
 * tests that change them restore them at their end.
 */
#include "DiffractionTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "DiffractionSolver.h"
#include "MultiPlaneSets.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace {

using ::testing::ElementsAre;

// The task of the golden file: beside, below and outside the task's folder.
TDiffractionTaskData GoldenTask(const std::string& folder) {
  // Begins with the defaults and changes only some fields, so the golden file also pins how
  // untouched fields are written.
  TDiffractionTaskData task = DefaultDiffractionTask();
  task.ApertureMm = 254;
  task.FocalLengthMm = 1200;
  task.Binning = 2;
  task.WavelengthNm = 532.1;
  task.Obstruction = 0.33;
  task.GainElectronsPerADU = 1.25;
  task.ReadNoiseElectrons = 3.5;
  task.SaturationADU = 65000;
  task.VarianceAuto = false;
  TDiffractionOptions& o = task.Options;
  o.Order = 10;
  o.Propagation = dpmFresnel;
  o.Initialization = dinSORPair;
  o.VarianceModel = dvmBalanced;
  o.Criterion = dcPoissonGauss;
  o.LeaveOneOut = true;
  o.BandNm = 12.5;
  o.DiscScale = dsmScale;
  o.ObstructionFromDiscs = dsmOff;
  o.PositionMode = dpoUnknownFocusOffset;
  o.Autocollimation = true;
  // The folder is joined to the name as it is, so it has to end with a separator. AddTaskPlane
  // appends a plane with default values, which is then filled through its index.
  AddTaskPlane(task, folder + "intra.fits");
  task.Planes[0].HasPosition = true;
  task.Planes[0].PositionMm = -1.5;
  task.Planes[0].PositionSource = ppsExplicit;
  task.Planes[0].PositionSigmaMm = 0.05;
  AddTaskPlane(task, folder + "sub/focus.fits");
  task.Planes[1].Use = false;
  task.Planes[1].HasPosition = true;
  task.Planes[1].PositionMm = 0;
  task.Planes[1].PositionSource = ppsFocuser;
  task.Planes[1].Weight = 0.5;
  task.Planes[1].WavelengthNm = 656.3;
  // This plane gets no position and keeps its defaults, so the golden file also covers a plane
  // with only a path.
  AddTaskPlane(task, "/elsewhere/extra.fits");
  return task;
}

std::string Golden() {
  // Without the variable the path is relative to the current folder, so the test then has to be
  // started from the source root.
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  return ReadWholeFile(std::string(source ? source : ".") + "/tests/multiplane/golden/task.mpd");
}

// Every stored field away from its default.
TDiffractionTaskData FullTask(const std::string& folder) {
  TDiffractionTaskData task = DefaultDiffractionTask();
  // Fifteen significant digits, as many as a saved number keeps; one more would be lost in the
  // file and break the exact comparison after loading.
  task.ApertureMm = 203.123456789012;
  task.FocalLengthMm = 812.5;
  task.PixelSizeUm = 2.9;
  task.Binning = 3;
  // Here the fifteen digits begin only after three zeros, so a format with a fixed number of
  // decimals would cut them off.
  task.WavelengthNm = 0.000123456789012345;
  task.Obstruction = 0.3;
  task.GainElectronsPerADU = 0.81;
  task.ReadNoiseElectrons = 1.7e-20;
  task.SaturationADU = 4095;
  task.VarianceAuto = false;
  TDiffractionOptions& o = task.Options;
  o.Order = 12;
  o.Propagation = dpmFresnel;
  o.PositionMode = dpoUnknownFocusOffset;
  o.Initialization = dinMultiStart;
  o.PupilSamples = 96;
  o.GridSize = 512;
  o.PixelSubsamples = 2;
  o.MinPad = 3;
  o.PupilEdgeSubsamples = 5;
  o.MaxIterations = 77;
  o.FitShifts = false;
  o.UserWeights = false;
  o.VarianceModel = dvmGainReadNoise;
  o.Criterion = dcPoissonGauss;
  o.FitBackground = false;
  o.LeaveOneOut = true;
  o.EstimateGain = false;
  o.OutputRadiusPx = -1;
  o.FitPlanePositions = true;
  o.DiscScale = dsmScale;
  o.ObstructionFromDiscs = dsmOff;
  o.PupilShapeFromDiscs = dsmScale;
  o.ObstructionOffsetFromDiscs = dsmOff;
  o.AmplitudeFromResiduals = true;
  o.RemeasureWithFit = true;
  o.MaskEdgeDefects = true;
  o.WeightCheck = true;
  o.ExactDefocus = true;
  o.BandNm = 40.25;
  o.BandSamples = 5;
  o.FitBlur = true;
  o.FitPupilAmplitude = true;
  o.AmplitudeOrder = 6;
  o.FitComaSlope = true;
  o.RemoveTilt = false;
  o.RemoveDefocus = false;
  o.RemoveComa = true;
  o.RemoveAstigmatism = true;
  o.RemoveSpherical = true;
  o.Autocollimation = true;
  // Not stored: these come back at their defaults.
  o.StartCoefficients = {1, 2};
  o.MultiStartAmplitudeNm = 30;
  o.SorStartAstigmatismNm = 4;
  o.DiscScaleApplied = true;
  o.RemeasureCoefficients = {3};
  o.MaskedDefectAngles = {0.5};
  AddTaskPlane(task, folder + "a.fits");
  TDiffractionTaskPlane& p = task.Planes[0];
  p.Use = false;
  p.HasPosition = true;
  p.PositionMm = -0.987654321098765;
  p.PositionSource = ppsDiscEstimate;
  p.PositionSigmaMm = 0.02;
  p.Weight = 2.5;
  p.WavelengthNm = 486.1;
  AddTaskPlane(task, folder + "b.fits");
  task.Planes[1].HasPosition = true;
  // Small enough to vanish in a format with few decimals; it has to come back as 1e-7 and not as
  // 0.
  task.Planes[1].PositionMm = 1e-7;
  task.Planes[1].PositionSource = ppsLegacy;
  return task;
}

TEST(DiffractionTaskNumbers, FifteenDigitsAndOnlyAPoint) {
  // The second pass repeats the checks under a locale with a decimal comma, where locale-dependent
  // formatting would write 3,76 and parsing might accept 3,5.
  for (bool comma : {false, true}) {
    if (comma) UseCommaLocale();
    EXPECT_EQ(FormatTaskFloat(3.76), "3.76");
    EXPECT_EQ(FormatTaskFloat(200), "200");
    // The sum is 0.30000000000000004 as a double; rounding to fifteen digits removes the tail.
    EXPECT_EQ(FormatTaskFloat(0.1 + 0.2), "0.3");
    EXPECT_EQ(FormatTaskFloat(-1.5e-5), "-1.5E-5");
    EXPECT_DOUBLE_EQ(ParseTaskFloat(" 3.5 ", 0), 3.5);
    // Text that is not a number gives the second argument, here 7. A comma, an empty text and the
    // word Nan all count as such.
    EXPECT_EQ(ParseTaskFloat("3,5", 7), 7);
    EXPECT_EQ(ParseTaskFloat("", 7), 7);
    EXPECT_EQ(ParseTaskFloat("Nan", 7), 7);
  }
  // The locale belongs to the whole process, so later tests would inherit the comma.
  UseClassicLocale();
}

TEST(DiffractionTaskKeys, PositionSourceWords) {
  const TPlanePositionSource sources[] = {ppsUnknown, ppsExplicit, ppsFocuser, ppsLegacy, ppsDiscEstimate};
  std::vector<std::string> words;
  for (TPlanePositionSource s : sources) {
    words.push_back(PositionSourceKey(s));
    // Going back through upper case shows that reading ignores case.
    EXPECT_EQ(PositionSourceFromKey(UpperCase(words.back())), s);
  }
  EXPECT_THAT(words, ElementsAre("unknown", "explicit", "focuser", "legacy", "disc"));
  // A word that is not known, or none at all, reads as an explicit position and not as an unknown
  // one.
  EXPECT_EQ(PositionSourceFromKey("somewhere"), ppsExplicit);
  EXPECT_EQ(PositionSourceFromKey(""), ppsExplicit);
}

class DiffractionTaskFiles : public ::testing::Test {
 protected:
  TTempDir dir_;
};

TEST_F(DiffractionTaskFiles, GoldenFileAlsoUnderACommaLocale) {
  const std::string path = dir_.File("golden.mpd");
  for (bool comma : {false, true}) {
    if (comma) UseCommaLocale();
    // The second pass saves over the file of the first, so replacing an existing task is covered
    // too.
    SaveDiffractionTask(GoldenTask(dir_.Path()), path);
    EXPECT_EQ(ReadWholeFile(path), Golden()) << (comma ? "comma locale" : "classic locale");
    // The save goes through a temporary file beside the target, which may not be left behind.
    EXPECT_FALSE(OrvoFileExists(path + ".tmp"));
  }
  UseClassicLocale();
}

TEST_F(DiffractionTaskFiles, SaveThenLoadGivesBackEveryStoredField) {
  const std::string path = dir_.File("full.mpd");
  SaveDiffractionTask(FullTask(dir_.Path()), path);
  const TDiffractionTaskData loaded = LoadDiffractionTask(path);
  // A field that did not come back would be written at its default.
  const std::string again = dir_.File("again.mpd");
  // Comparing two saved files covers the stored fields without naming them: FullTask keeps them
  // off their defaults, so one lost in loading changes the text. The direct checks below look at
  // the loaded values themselves.
  SaveDiffractionTask(loaded, again);
  EXPECT_EQ(ReadWholeFile(again), ReadWholeFile(path));

  // Exact comparison is meant here: fifteen digits in the file have to give back the same double
  // as the literal.
  EXPECT_EQ(loaded.ApertureMm, 203.123456789012);
  EXPECT_EQ(loaded.WavelengthNm, 0.000123456789012345);
  EXPECT_EQ(loaded.ReadNoiseElectrons, 1.7e-20);
  ASSERT_EQ(loaded.Planes.size(), 2u);
  EXPECT_EQ(loaded.Planes[0].File, dir_.File("a.fits"));
  EXPECT_FALSE(loaded.Planes[0].Use);
  EXPECT_EQ(loaded.Planes[0].PositionMm, -0.987654321098765);
  EXPECT_EQ(loaded.Planes[0].PositionSource, ppsDiscEstimate);
  EXPECT_EQ(loaded.Planes[1].PositionMm, 1e-7);
  EXPECT_EQ(loaded.Planes[1].PositionSource, ppsLegacy);
  const TDiffractionOptions& o = loaded.Options;
  // FullTask set these six to other values, so finding them empty, zero or false shows that they
  // do not travel through the file.
  EXPECT_TRUE(o.StartCoefficients.empty());
  EXPECT_EQ(o.MultiStartAmplitudeNm, 0.0);
  EXPECT_EQ(o.SorStartAstigmatismNm, 0.0);
  EXPECT_FALSE(o.DiscScaleApplied);
  EXPECT_TRUE(o.RemeasureCoefficients.empty());
  EXPECT_TRUE(o.MaskedDefectAngles.empty());

  // The defaults come back as defaults too.
  SaveDiffractionTask(DefaultDiffractionTask(), path);
  SaveDiffractionTask(LoadDiffractionTask(path), again);
  EXPECT_EQ(ReadWholeFile(again), ReadWholeFile(path));
}

TEST_F(DiffractionTaskFiles, ImagePathsRelativeInsideTheFolderAndTheTaskMoves) {
  namespace fs = std::filesystem;
  const std::string folder = dir_.File("Night/");
  fs::create_directories(folder + "sub");
  fs::create_directories(dir_.File("night"));
  TDiffractionTaskData task = DefaultDiffractionTask();
  AddTaskPlane(task, folder + "a.fits");
  AddTaskPlane(task, folder + "sub/b.fits");
  AddTaskPlane(task, dir_.File("outside.fits"));
  // The folder differs from the task's own only in case. Compared without case it would be stored
  // as c.fits and be looked for in the wrong folder.
  AddTaskPlane(task, dir_.File("night/c.fits"));  // another folder on a case-sensitive file system
  SaveDiffractionTask(task, folder + "t.mpd");
  const TOrvoIniFile ini(folder + "t.mpd");
  // The file is read directly, since LoadDiffractionTask would already have turned the relative
  // paths into full ones. Plane sections count from 1, while the array counts from 0.
  EXPECT_EQ(ini.ReadString("Plane1", "File", ""), "a.fits");
  EXPECT_EQ(ini.ReadString("Plane2", "File", ""), "sub/b.fits");
  EXPECT_EQ(ini.ReadString("Plane3", "File", ""), dir_.File("outside.fits"));
  EXPECT_EQ(ini.ReadString("Plane4", "File", ""), dir_.File("night/c.fits"));

  const std::string moved = dir_.File("Moved/");
  // The image files themselves were never created, so loading can only join paths and may not open
  // them. Relative entries follow the new folder, the full ones stay as they were.
  fs::rename(folder, moved);
  const TDiffractionTaskData loaded = LoadDiffractionTask(moved + "t.mpd");
  ASSERT_EQ(loaded.Planes.size(), 4u);
  EXPECT_EQ(loaded.Planes[0].File, moved + "a.fits");
  EXPECT_EQ(loaded.Planes[1].File, moved + "sub/b.fits");
  EXPECT_EQ(loaded.Planes[2].File, dir_.File("outside.fits"));
  EXPECT_EQ(loaded.Planes[3].File, dir_.File("night/c.fits"));
}

TEST_F(DiffractionTaskFiles, PlaneValuesAsRead) {
  const std::string path = dir_.File("p.mpd");
  // The lower-case section and key in the first lines are accepted as well. Count says 6 but
  // sections exist only up to Plane5, so five planes come back.
  WriteWholeFile(path,
                 "[task]\nformat=1\n[Options]\nDiscScale=SCALE\nObstructionFromDiscs=yes\nPupilShapeFromDiscs=Off\n"
                 "Start=Given\nVariance=odd\n"
                 "[Planes]\nCount=6\n"
                 "[Plane1]\nFile=a.fits\nPositionMm=\nPositionSource=focuser\n"
                 "[Plane2]\nFile=/abs/b.fits\nPositionMm=abc\nWeight=0\n"
                 "[Plane3]\nPositionMm=-2\nPositionSource=unknown\nPositionSigmaMm=-1\nWavelengthNm=-5\n"
                 "[Plane4]\nPositionMm=2,5\nPositionSource=Focuser\nUse=true\nWeight=-2\n"
                 "[Plane5]\nPositionMm= 1.25 \n");
  const TDiffractionTaskData task = LoadDiffractionTask(path);
  ASSERT_EQ(task.Planes.size(), 5u);  // none beyond the last plane section
  const TDiffractionTaskPlane& p1 = task.Planes[0];
  EXPECT_EQ(p1.File, dir_.File("a.fits"));
  // An empty position means no position, and the source then becomes unknown whatever the file
  // says.
  EXPECT_FALSE(p1.HasPosition);
  EXPECT_TRUE(std::isnan(p1.PositionMm));
  EXPECT_EQ(p1.PositionSource, ppsUnknown);
  const TDiffractionTaskPlane& p2 = task.Planes[1];
  EXPECT_EQ(p2.File, "/abs/b.fits");
  // Text that is no number still counts as a given position but with the value NaN, so a typing
  // error stays distinguishable from an empty entry.
  EXPECT_TRUE(p2.HasPosition);
  EXPECT_TRUE(std::isnan(p2.PositionMm));
  EXPECT_EQ(p2.PositionSource, ppsExplicit);
  EXPECT_EQ(p2.Weight, 0.0);
  const TDiffractionTaskPlane& p3 = task.Planes[2];
  // A missing file name stays empty and is not joined with the folder.
  EXPECT_EQ(p3.File, "");
  EXPECT_EQ(p3.PositionMm, -2.0);
  // A position is present, so the source cannot stay unknown and becomes explicit. The negative
  // sigma and wavelength of this plane are taken to 0.
  EXPECT_EQ(p3.PositionSource, ppsExplicit);
  EXPECT_EQ(p3.PositionSigmaMm, 0.0);
  EXPECT_EQ(p3.WavelengthNm, 0.0);
  const TDiffractionTaskPlane& p4 = task.Planes[3];
  EXPECT_TRUE(p4.HasPosition);
  EXPECT_TRUE(std::isnan(p4.PositionMm));  // a decimal comma is no number
  EXPECT_EQ(p4.PositionSource, ppsFocuser);
  // The word true does not switch a plane on; it reads as false.
  EXPECT_FALSE(p4.Use);
  // Unlike sigma and wavelength, a negative weight is kept as written, just as the 0 of the second
  // plane is.
  EXPECT_EQ(p4.Weight, -2.0);
  EXPECT_EQ(task.Planes[4].PositionMm, 1.25);
  EXPECT_EQ(task.Planes[4].PositionSource, ppsExplicit);
  EXPECT_EQ(task.Options.DiscScale, dsmScale);
  // A word that is not known falls back without an error: yes becomes dsmCheck here, and odd
  // becomes dvmBackground below.
  EXPECT_EQ(task.Options.ObstructionFromDiscs, dsmCheck);
  EXPECT_EQ(task.Options.PupilShapeFromDiscs, dsmOff);
  EXPECT_EQ(task.Options.Initialization, dinGiven);
  EXPECT_EQ(task.Options.VarianceModel, dvmBackground);
  EXPECT_EQ(task.Options.Order, 8);
  EXPECT_EQ(task.ApertureMm, 200.0);
  EXPECT_EQ(task.PixelSizeUm, 3.76);
}

// A number option that is no number or beyond what the solver can use is
// refused by name, in the task file as in a set's copy of the section; an
// Order outside 2..20 is taken to the nearer end with a warning.
TEST_F(DiffractionTaskFiles, NumberOptionsBeyondTheirRangeAreRefusedByName) {
  // One option line and the refusal expected for it. The text after the section name is the same
  // for a task file and for a set; only the front differs.
  const struct {
    const char* Line;
    const char* Refusal;  // empty: accepted
  } cases[] = {
      {"PixelSubsamples=1000000", "PixelSubsamples=1000000: allowed is an integer from 1 to 16"},
      {"GridSize=-4", "GridSize=-4: allowed is an integer from 0 to 4096 (0: automatic)"},
      {"OutputRadiusPx=1e9",
       "OutputRadiusPx=1e9: allowed is an integer up to 1000 (0: 100 pixels, below 0: no output map)"},
      {"MaxIterations=x", "MaxIterations=x: allowed is an integer from 1 to 100000"},
      {"BandNm=nan", "BandNm=nan: allowed is a number from 0 to 1000"},
      {"MinPad=4.5", "MinPad=4.5: allowed is an integer from 0 to 16"},
      {"OutputRadiusPx=-1", ""},
      {"GridSize=0", ""},
      {"Order=30", ""},
  };
  for (const auto& c : cases) {
    const std::string path = dir_.File("range.mpd");
    WriteWholeFile(path, std::string("[Task]\nFormat=1\n[Options]\n") + c.Line + "\n");
    // Tests the first character, so an empty refusal marks a line that has to be accepted.
    if (*c.Refusal) {
      ExpectOrvoError([&] { LoadDiffractionTask(path); }, "Task file " + path + ": [Options] " + c.Refusal);
    } else {
      EXPECT_NO_THROW(LoadDiffractionTask(path)) << c.Line;
    }
    // The same line goes through the set's check, which collects errors in a report where loading
    // a task throws.
    TOrvoIniFile set;
    set.SetText(std::string("[MultiPlaneOptions]\n") + c.Line + "\n");
    TSetKeyReport report;
    CheckDiffractionTaskOptions(set, "MultiPlaneOptions", report);
    EXPECT_EQ(report.ErrorText(), *c.Refusal ? std::string("[MultiPlaneOptions] ") + c.Refusal : "") << c.Line;
  }
  WriteWholeFile(dir_.File("order.mpd"), "[Task]\nFormat=1\n[Options]\nOrder=30\n");
  // The loop above shows only that Order=30 is not refused; this shows the value that is used, the
  // upper end 20.
  EXPECT_EQ(LoadDiffractionTask(dir_.File("order.mpd")).Options.Order, 20);
  TOrvoIniFile set;
  set.SetText("[MultiPlaneOptions]\nOrder=1\n");
  TSetKeyReport report;
  CheckDiffractionTaskOptions(set, "MultiPlaneOptions", report);
  // At the other end 1 becomes 2, and the change is reported as a warning, not as an error.
  EXPECT_EQ(report.WarningText(), "[MultiPlaneOptions] Order=1: 2 is used (allowed is an integer from 2 to 20)");
}

TEST_F(DiffractionTaskFiles, AHugeCountLoadsOnlyThePlanesPresent) {
  const std::string path = dir_.File("huge.mpd");
  // The count is the largest 32-bit integer, so reserving or looping by it would exhaust memory or
  // time. Plane02 is not the name of plane 2 and adds no plane.
  WriteWholeFile(path,
                 "[Task]\nFormat=1\n[Planes]\nCount=2147483647\n[Plane1]\nFile=a.fits\n[Plane2]\nFile=b.fits\n"
                 "[Plane02]\nFile=x.fits\n");
  const TDiffractionTaskData task = LoadDiffractionTask(path);
  ASSERT_EQ(task.Planes.size(), 2u);
  EXPECT_EQ(task.Planes[1].File, dir_.File("b.fits"));
  // A count below the sections present still bounds them.
  WriteWholeFile(path, "[Task]\nFormat=1\n[Planes]\nCount=1\n[Plane1]\nFile=a.fits\n[Plane2]\nFile=b.fits\n");
  // The number of planes is therefore the smaller of the count and the sections found: 2 in the
  // first file, 1 here.
  EXPECT_EQ(LoadDiffractionTask(path).Planes.size(), 1u);
}

TEST_F(DiffractionTaskFiles, MissingFileAndUnknownFormats) {
  const std::string path = dir_.File("t.mpd");
  ExpectOrvoError([&] { LoadDiffractionTask(path); }, "Task file not found: " + path);
  WriteWholeFile(path, "[Task]\nFormat=2\n");
  ExpectOrvoError([&] { LoadDiffractionTask(path); }, "Unknown multi-plane task format 2 in " + path);
  // Without a Format entry the number reads as 0 and is refused like any other unknown format,
  // even though the rest of the file could be read.
  WriteWholeFile(path, "[Instrument]\nApertureMm=100\n");
  ExpectOrvoError([&] { LoadDiffractionTask(path); }, "Unknown multi-plane task format 0 in " + path);
}

TEST_F(DiffractionTaskFiles, AFailedSaveLeavesTheOldFileAsItWas) {
  const std::string path = dir_.File("t.mpd");
  SaveDiffractionTask(GoldenTask(dir_.Path()), path);
  const std::string before = ReadWholeFile(path);
  // A folder under the temporary name keeps the save from writing there, so it has to fail before
  // it touches the target.
  std::filesystem::create_directories(path + ".tmp");
  TDiffractionTaskData other = DefaultDiffractionTask();
  other.ApertureMm = 80;
  // OrvoErrorMessage returns this text when nothing was thrown; any other text means that the save
  // raised an error.
  EXPECT_NE(OrvoErrorMessage([&] { SaveDiffractionTask(other, path); }), "(no exception)");
  EXPECT_EQ(ReadWholeFile(path), before);
}

// A loader that records its calls and fails for names containing "bad".
struct TRecordingLoader {
  std::vector<std::string> Calls;
  // The returned function holds a pointer to this object, so the object has to outlive its use.
  TDiffractionImageLoader Loader() {
    return [this](const std::string& file, TDoubleImage& image, std::string& info) {
      Calls.push_back(file);
      if (file.find("bad") != std::string::npos) {
        // On failure the image is emptied and the reason goes into info; the return value alone
        // tells the caller that the load failed.
        image.Clear();
        info = "unreadable";
        return false;
      }
      image.Resize(20, 18, 7.0);
      info = "20 x 18";
      return true;
    };
  }
};

TEST(DiffractionTaskPlanes, PlanesAndPupilFromATask) {
  TDiffractionTaskData task = DefaultDiffractionTask();
  // Zero would make the pixel pitch 0 as well, so it has to be treated as 1.
  task.Binning = 0;
  task.Obstruction = 0.25;
  task.GainElectronsPerADU = 1.5;
  task.ReadNoiseElectrons = 3;
  task.SaturationADU = 60000;
  AddTaskPlane(task, "/data/i.fits");
  task.Planes[0].HasPosition = true;
  task.Planes[0].PositionMm = -1;
  task.Planes[0].PositionSource = ppsUnknown;  // a known position always has a source
  task.Planes[0].PositionSigmaMm = 0.1;
  AddTaskPlane(task, "/data/off.fits");
  task.Planes[1].Use = false;
  // No file name is needed here, because this plane gets its image from the preloaded list.
  AddTaskPlane(task, "");
  task.Planes[2].HasPosition = true;
  task.Planes[2].PositionMm = 2;
  task.Planes[2].PositionSource = ppsFocuser;
  task.Planes[2].Weight = 0.5;
  task.Planes[2].WavelengthNm = 600;

  TRecordingLoader recording;
  // The list runs parallel to the planes. An empty entry, as the first two are, means that the
  // image still has to be loaded; the third entry is used as it is.
  std::vector<TDoubleImage> preloaded(3);
  preloaded[2].Resize(16, 16, 1.0);
  TMeasurementPlaneArray planes;
  TPupilModel pupil;
  BuildTaskPlanes(task, preloaded, recording.Loader(), planes, pupil);
  EXPECT_THAT(recording.Calls, ElementsAre("/data/i.fits"));  // the disabled plane is never loaded
  // The plane that is switched off keeps its place, so indexes in the task and in the result
  // agree.
  ASSERT_EQ(planes.size(), 3u);
  EXPECT_EQ(planes[0].Name, "i.fits");
  EXPECT_EQ(planes[0].FileName, "/data/i.fits");
  EXPECT_EQ(planes[0].PositionSource, ppsExplicit);
  EXPECT_EQ(planes[0].PositionMm, -1.0);
  EXPECT_EQ(planes[0].PositionSigmaMm, 0.1);
  EXPECT_EQ(planes[0].Image.Width(), 20);
  EXPECT_EQ(planes[0].PitchXUm, 3.76);  // binning 0 counts as 1
  EXPECT_EQ(planes[0].PitchYUm, 3.76);
  EXPECT_EQ(planes[0].Gain, 1.5);
  EXPECT_EQ(planes[0].ReadNoise, 3.0);
  EXPECT_EQ(planes[0].Saturation, 60000.0);
  EXPECT_EQ(planes[0].Exposure, 0.0);
  EXPECT_FALSE(planes[1].Enabled);
  EXPECT_TRUE(planes[1].Image.Empty());
  EXPECT_FALSE(planes[1].HasPosition);
  // Without a file the name is made from the plane's number, which counts from 1.
  EXPECT_EQ(planes[2].Name, "plane 3");
  EXPECT_EQ(planes[2].Image.Width(), 16);  // preloaded
  EXPECT_EQ(PlaneKindOf(planes[2]), plkExtra);
  EXPECT_EQ(planes[2].PositionSource, ppsFocuser);
  EXPECT_EQ(planes[2].Weight, 0.5);
  EXPECT_EQ(planes[2].WavelengthNm, 600.0);
  EXPECT_EQ(pupil.Samples, 16);
  EXPECT_EQ(pupil.DiameterMm, 200.0);
  EXPECT_EQ(pupil.Obstruction, 0.25);
  EXPECT_EQ(pupil.FocalLengthMm, 1000.0);
  EXPECT_EQ(pupil.WavelengthNm, 550.0);

  task.Binning = 2;
  // With a binning of 2 the pitch is 3.76 * 2 = 7.52.
  BuildTaskPlanes(task, preloaded, recording.Loader(), planes, pupil);
  EXPECT_EQ(planes[0].PitchXUm, 7.52);
}

TEST(DiffractionTaskPlanes, AnImageThatCannotBeHad) {
  TDiffractionTaskData task = DefaultDiffractionTask();
  AddTaskPlane(task, "/data/bad.fits");
  // One plane is put in beforehand, and the pupil is left as constructed, so the checks after the
  // failures can look at both.
  TMeasurementPlaneArray planes(1);
  TPupilModel pupil;
  // The preloaded list may be shorter than the planes, here empty; the plane then depends on the
  // loader, and having none is an error that names the file.
  ExpectOrvoError([&] { BuildTaskPlanes(task, {}, nullptr, planes, pupil); }, "No image loader for /data/bad.fits");
  TRecordingLoader recording;
  ExpectOrvoError([&] { BuildTaskPlanes(task, {}, recording.Loader(), planes, pupil); },
                  "Cannot load /data/bad.fits");
  EXPECT_EQ(planes.size(), 1u);  // untouched
  // The image can now be loaded, so the only thing left to refuse is the obstruction of 0.96.
  task.Planes[0].File = "/data/good.fits";
  task.Obstruction = 0.96;
  ExpectOrvoError([&] { BuildTaskPlanes(task, {}, recording.Loader(), planes, pupil); },
                  "Invalid pupil diameter or obstruction.");
  EXPECT_EQ(pupil.Samples, 0);
}

// The task of a simulated three-plane set, its images read by a loader.
TEST(DiffractionTaskRun, AReconstructionFromATask) {
  // Set before the run and removed at the end, so the setting holds for this test alone.
  setenv("RODDIER_MP_GPU", "0", 1);
  // The flag is global; one still up from an earlier test would stop this fit at once.
  DiffractionCancelRequested = false;
  const TCoreFitSet set = MakeCoreFitSet(40, 0.6, false);
  TDiffractionTaskData task = DefaultDiffractionTask();
  task.ApertureMm = set.Pupil.DiameterMm;
  task.FocalLengthMm = set.Pupil.FocalLengthMm;
  task.WavelengthNm = set.Pupil.WavelengthNm;
  task.PixelSizeUm = set.Planes[0].PitchXUm;
  task.Options = CoreFitOptions(4);
  // A radius below 0 asks for no output map; the test looks at the coefficients only.
  task.Options.OutputRadiusPx = -1;
  std::map<std::string, TDoubleImage> files;
  for (const TMeasurementPlane& plane : set.Planes) {
    AddTaskPlane(task, "/sim/" + plane.Name + ".fits");
    task.Planes.back().HasPosition = true;
    task.Planes.back().PositionMm = plane.PositionMm;
    task.Planes.back().PositionSource = ppsExplicit;
    // The image is stored under the same path as the task's plane, which is how the loader finds
    // it. A path that is not in the map makes at() throw.
    files["/sim/" + plane.Name + ".fits"] = plane.Image;
  }
  const TDiffractionImageLoader loader = [&](const std::string& file, TDoubleImage& image, std::string&) {
    image = files.at(file);
    return true;
  };
  TDiffractionDiagnostics d;
  const TWavefrontResult result = RunDiffractionTask(task, {}, loader, d);
  EXPECT_EQ(d.PlaneCount, 3);
  ASSERT_EQ(d.ModeN.size(), d.Coefficients.size());
  // The two mode lists need not have the same order or length, so modes are paired by n and m.
  // Those with n = 2 and those without a simulated counterpart are not compared; the others have
  // to agree within 3.
  for (std::size_t k = 0; k < d.ModeN.size(); ++k)
    for (std::size_t j = 0; j < CoreFitModeN.size(); ++j)
      if (CoreFitModeN[j] == d.ModeN[k] && CoreFitModeM[j] == d.ModeM[k] && d.ModeN[k] != 2) {
        EXPECT_NEAR(d.Coefficients[k], CoreFitCoefficients[j], 3.0) << "Z(" << d.ModeN[k] << "," << d.ModeM[k] << ")";
      }
  ASSERT_EQ(d.Planes.size(), 3u);
  EXPECT_EQ(d.Planes[0].Name, "intra.fits");  // the planes' names come from their files
  (void)result;

  // The stop request and the loader's failure reach the caller.
  DiffractionCancelRequested = true;
  EXPECT_THROW(RunDiffractionTask(task, {}, loader, d), EDiffractionCancelled);
  // Lowered before the next call, or that call could stop with the cancel exception instead of the
  // loader's error.
  DiffractionCancelRequested = false;
  ExpectOrvoError([&] { RunDiffractionTask(task, {}, nullptr, d); }, "No image loader for /sim/intra.fits");
  unsetenv("RODDIER_MP_GPU");
}

}  // namespace
