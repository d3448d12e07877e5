/*
 * Exercises the set file format, an INI text that names images, their roles and the settings of an
 * analysis. Most tests build such a text in memory with Ini, pass it to a reader or writer
 * together with the set's folder, and compare the resulting paths, lines or error text. Image
 * names are stored relative to that folder where possible and resolved against it on reading, so
 * the file tests work in a temporary folder. Multi-plane sets also go through a task file and
 * back, and the commit test merges new content into an existing set on disk.
 */
#include "RoddierSetFile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "DiffractionTask.h"
#include "OrvoIniFile.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "TestSupport.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TOrvoIniFile Ini(const std::string& text) {
  TOrvoIniFile ini;
  ini.SetText(text);
  return ini;
}

TEST(RoddierSetNumbers, FifteenDigitsWithAPointAndCommasRead) {
  struct TCase {
    const char* Text;
    const char* Stored;
  };
  // A single comma is read as the decimal point, and numbers are written with at most 15 digits.
  // Text that is no finite plain number is kept with its outer blanks removed: "1,234.5" and "nan"
  // stay as they are, "  12 mm " becomes "12 mm".
  const TCase cases[] = {
      {"2,5", "2.5"},      {" 2.5 ", "2.5"},       {"1e3", "1000"},   {"0.1", "0.1"},
      {"abc", "abc"},      {"  12 mm ", "12 mm"},  {"", ""},          {"-0,000015", "-1.5E-5"},
      {"nan", "nan"},      {"1,234.5", "1,234.5"}, {"200", "200"},    {"0.333333333333333333", "0.333333333333333"},
  };
  for (const TCase& c : cases) EXPECT_EQ(RoddierSetNumberText(c.Text), c.Stored) << c.Text;
  UseCommaLocale();
  // The sum is 0.30000000000000004 as a double; 15 digits round it to 0.3. The point must survive
  // a locale that writes commas.
  EXPECT_EQ(RoddierSetFloat(0.1 + 0.2), "0.3");
  double v = 0;
  EXPECT_TRUE(RoddierSetTryFloat(" 3,75 ", v));
  EXPECT_DOUBLE_EQ(v, 3.75);
  // The locale is shared by the process, so it is put back before other tests run.
  UseClassicLocale();
  EXPECT_FALSE(RoddierSetTryFloat("inf", v));
}

TEST(RoddierSetMethod, TrimmedLowerCasedAndPairByDefault) {
  // Starts as something other than the default, so smPair below shows that the function assigned
  // it.
  TRoddierSetMethod m = smMultiPlane;
  EXPECT_TRUE(RoddierSetMethodOf(Ini(""), m));
  EXPECT_EQ(m, smPair);
  EXPECT_TRUE(RoddierSetMethodOf(Ini("[Set]\nMethod=\n"), m));
  EXPECT_EQ(m, smPair);
  EXPECT_TRUE(RoddierSetMethodOf(Ini("[Set]\nMethod= MultiFrame \n"), m));
  EXPECT_EQ(m, smMultiFrame);
  // Section and key names match in either letter case, like the value itself.
  EXPECT_TRUE(RoddierSetMethodOf(Ini("[set]\nmethod=FULLFRAME\n"), m));
  EXPECT_EQ(m, smFullFrame);
  EXPECT_TRUE(RoddierSetMethodOf(Ini("[Set]\nMethod=multiplane\n"), m));
  EXPECT_EQ(m, smMultiPlane);
  // An unknown method is reported by the return value, yet m is still set to the pair default.
  EXPECT_FALSE(RoddierSetMethodOf(Ini("[Set]\nMethod=triple\n"), m));
  EXPECT_EQ(m, smPair);
}

TEST(RoddierSetPaths, InsideTheFolderRelativeElseAsGiven) {
  EXPECT_EQ(RoddierSetResolvePath("/data/sets/", "img/a.fits"), "/data/sets/img/a.fits");
  // The folder works with or without its final slash, and ".." is resolved: "/data/sets" with
  // "../b.fits" gives "/data/b.fits".
  EXPECT_EQ(RoddierSetResolvePath("/data/sets", "../b.fits"), "/data/b.fits");
  EXPECT_EQ(RoddierSetResolvePath("/data/sets/", "/other/b.fits"), "/other/b.fits");
  EXPECT_EQ(RoddierSetResolvePath("/data/sets/", ""), "");

  EXPECT_EQ(RoddierSetRelativePath("/data/sets/", "/data/sets/img/a.fits"), "img/a.fits");
  EXPECT_EQ(RoddierSetRelativePath("/data/sets", "/data/sets/a.fits"), "a.fits");
  EXPECT_EQ(RoddierSetRelativePath("/data/sets/", "/data/sets/x/../a.fits"), "a.fits");
  EXPECT_EQ(RoddierSetRelativePath("/data/sets/", "/other/b.fits"), "/other/b.fits");
  // A common text prefix is not enough: "/data/setsX" begins like "/data/sets" but is another
  // folder. The next case shows that letter case counts as well.
  EXPECT_EQ(RoddierSetRelativePath("/data/sets/", "/data/setsX/b.fits"), "/data/setsX/b.fits");
  EXPECT_EQ(RoddierSetRelativePath("/data/sets/", "/Data/sets/b.fits"), "/Data/sets/b.fits");
  // Without a set folder there is nothing to be relative to, so the full path is kept.
  EXPECT_EQ(RoddierSetRelativePath("", "/data/sets/b.fits"), "/data/sets/b.fits");
}

class RoddierSetFiles : public ::testing::Test {
 protected:
  // An existing image file in the test folder.
  std::string Image(const std::string& name) {
    // Names such as "img/b.fits" need their parent folder before the file can be written.
    std::filesystem::create_directories(std::filesystem::path(dir_.File(name)).parent_path());
    // One byte is no valid image; the set functions tested here need the file to exist, not to be
    // readable as an image.
    WriteWholeFile(dir_.File(name), "x");
    return dir_.File(name);
  }
  TTempDir dir_;
};

TEST_F(RoddierSetFiles, PairSidesAndUnsidedImages) {
  const std::string a = Image("a.fits"), b = Image("img/b.fits");
  std::string intra, extra, error;

  // Two sections without a side: the first is INTRA.
  EXPECT_TRUE(RoddierSetReadPair(Ini("[Images]\nCount=2\n[Image1]\nFile=a.fits\n[Image2]\nFile=img/b.fits\n"),
                                 dir_.Path(), intra, extra, error))
      << error;
  EXPECT_EQ(intra, a);
  EXPECT_EQ(extra, b);

  // One "extra" and one without a side: the unsided one is INTRA.
  EXPECT_TRUE(RoddierSetReadPair(
      Ini("[Images]\nCount=2\n[Image1]\nFile=a.fits\nSide= EXTRA \n[Image2]\nFile=" + b + "\n"), dir_.Path(), intra,
      extra, error));
  // The side is trimmed and compared without regard to case, so " EXTRA " takes a.fits. The
  // absolute path in Image2 is used as it stands.
  EXPECT_EQ(intra, b);
  EXPECT_EQ(extra, a);

  // A second INTRA and an unknown side are ignored; empty files are skipped.
  EXPECT_TRUE(RoddierSetReadPair(Ini("[Images]\nCount=5\n[Image1]\nFile=\nSide=intra\n[Image2]\nFile=a.fits\n"
                                     "Side=intra\n[Image3]\nFile=img/b.fits\nSide=intra\n[Image4]\nFile=img/b.fits\n"
                                     "Side=focus\n[Image5]\nFile=img/b.fits\nSide=extra\n"),
                                 dir_.Path(), intra, extra, error));
  // Image1 has no file, Image2 becomes INTRA, Image3 comes too late for that side, Image4 has an
  // unknown side and Image5 becomes EXTRA.
  EXPECT_EQ(intra, a);
  EXPECT_EQ(extra, b);
}

TEST_F(RoddierSetFiles, PairErrorsInTheirOrder) {
  Image("a.fits");
  struct TCase {
    std::string Text;
    std::string Error;
  };
  // When both sides are absent, or both files are missing, the INTRA one is reported. A lone
  // "extra" never stands in for INTRA, while a lone image without a side becomes INTRA and leaves
  // EXTRA open.
  const TCase cases[] = {
      {"", "the set has no INTRA image"},
      {"[Images]\nCount=1\n[Image1]\nFile=a.fits\nSide=extra\n", "the set has no INTRA image"},
      {"[Images]\nCount=1\n[Image1]\nFile=a.fits\n", "the set has no EXTRA image"},
      {"[Images]\nCount=2\n[Image1]\nFile=gone.fits\n[Image2]\nFile=also.fits\n",
       "INTRA image not found: " + dir_.File("gone.fits")},
      {"[Images]\nCount=2\n[Image1]\nFile=a.fits\n[Image2]\nFile=/no/such.fits\n",
       "EXTRA image not found: /no/such.fits"},
      // The count bounds the sections that are read.
      {"[Images]\nCount=1\n[Image1]\nFile=a.fits\n[Image2]\nFile=a.fits\n", "the set has no EXTRA image"},
  };
  for (const TCase& c : cases) {
    // New strings for each row, so a message cannot be left over from the row before.
    std::string intra, extra, error;
    EXPECT_FALSE(RoddierSetReadPair(Ini(c.Text), dir_.Path(), intra, extra, error)) << c.Text;
    EXPECT_EQ(error, c.Error) << c.Text;
  }
}

TEST_F(RoddierSetFiles, AHugeCountOnlyVisitsTheSectionsThatExist) {
  Image("a.fits");
  Image("b.fits");
  TOrvoIniFile ini = Ini(
      "[Images]\nCount=2147483647\n[Image2]\nFile=b.fits\n[image1]\nFile=a.fits\n[Image07]\nFile=x.fits\n"
      "[Image2x]\nFile=y.fits\n[Image0]\nFile=z.fits\n");
  // Numbers come back in ascending order although Image2 stands first in the text. "image1" counts
  // despite its case; "Image07", "Image2x" and "Image0" are not numbered image sections.
  EXPECT_THAT(RoddierSetImageNumbers(ini), ElementsAre(1, 2));
  std::string intra, extra, error;
  const double start = OrvoTimeMs();
  EXPECT_TRUE(RoddierSetReadPair(ini, dir_.Path(), intra, extra, error)) << error;
  std::vector<std::string> lines;
  // Run for its time alone: these images have no side, which the frame reader does not accept.
  RoddierSetReadFrames(ini, dir_.Path(), lines, error);
  RoddierSetWriteImages(ini, dir_.Path(), {intra}, {});
  EXPECT_LT(OrvoTimeMs() - start, 1000.0);  // not two billion section look-ups
  EXPECT_EQ(intra, dir_.File("a.fits"));
  // Writing a single image sets the count to 1 and removes the numbered section above it, while
  // look-alike names stay.
  EXPECT_EQ(ini.ReadString("Images", "Count", ""), "1");
  EXPECT_FALSE(ini.SectionExists("Image2"));
  EXPECT_TRUE(ini.SectionExists("Image07"));  // not the section of number 7
  EXPECT_TRUE(ini.SectionExists("Image2x"));
  EXPECT_THAT(RoddierSetImageNumbers(Ini("[Images]\nCount=-5\n[Image1]\nFile=a\n")), IsEmpty());
  // The same rule for other section names: "Planes1" is not "Plane" followed by a number, so 1 and
  // 3 remain.
  EXPECT_THAT(IniSectionNumbers(Ini("[Planes]\nCount=99999999\n[Plane3]\n[Planes1]\n[plane1]\n"), "Planes", "Plane"),
              ElementsAre(1, 3));
}

TEST_F(RoddierSetFiles, FramesReadFromTheImageSections) {
  Image("i1.fits");
  Image("e1.fits");
  std::vector<std::string> lines;
  std::string error;
  EXPECT_TRUE(RoddierSetReadFrames(
      Ini("[Images]\nCount=3\n[Image1]\nFile=i1.fits\nSide=Intra\nDefocusMm=-1,5\nPairId=2\nDiskDiameterPx=120.50\n"
          "[Image2]\nFile=e1.fits\nSide=extra\nDefocusMm=0\nPairId=x\nDiskDiameterPx=-3\nEnabled=0\n"
          "[Image3]\nFile=\n"),
      dir_.Path(), lines, error))
      << error;
  // Numbers are normalised, "-1,5" to "-1.5" and "120.50" to "120.5". A defocus of 0, a pair id
  // that is no number and a negative diameter give no line, Enabled=0 gives DISABLED, and Image3
  // without a file is skipped.
  EXPECT_THAT(lines, ElementsAre("INTRA " + dir_.File("i1.fits"), "DEFOCUS -1.5", "PAIR 2", "DISC 120.5",
                                 "EXTRA " + dir_.File("e1.fits"), "DISABLED"));

  struct TCase {
    std::string Text;
    std::string Error;
  };
  // Unlike the pair reader, the frame reader insists on a side for an image and names the section
  // that lacks it.
  const TCase cases[] = {
      {"[Images]\nCount=1\n[Image1]\nFile=gone.fits\nSide=intra\n", "image not found: " + dir_.File("gone.fits")},
      {"[Images]\nCount=2\n[Image1]\nFile=i1.fits\nSide=intra\n[Image2]\nFile=e1.fits\n",
       "Image2: Side must be intra or extra"},
      {"[Images]\nCount=1\n[Image1]\nFile=e1.fits\nSide=extra\n", "the set has no INTRA image"},
      {"[Images]\nCount=1\n[Image1]\nFile=i1.fits\nSide=intra\n", "the set has no EXTRA image"},
  };
  for (const TCase& c : cases) {
    EXPECT_FALSE(RoddierSetReadFrames(Ini(c.Text), dir_.Path(), lines, error)) << c.Text;
    EXPECT_EQ(error, c.Error);
  }
}

TEST_F(RoddierSetFiles, FrameLinesWrittenAsImagesAndReadBack) {
  const std::string i1 = Image("i1.fits"), e1 = Image("e1.fits"), e2 = Image("sub/e2.fits");
  std::vector<std::string> paths, extras;
  RoddierSetFrameImages({"DEFOCUS 9", "intra   " + i1 + "  ", "DEFOCUS -1.5", "PAIR 1", "COMMENT x", "EXTRA " + e1,
                         "DISC 118.25", "DISABLED", "EXTRA " + e2},
                        paths, extras);
  // The lines after an image line belong to that image. "DEFOCUS 9" comes before the first one and
  // is dropped, as is the COMMENT line; "intra" works in lower case and the blanks around its path
  // go.
  EXPECT_THAT(paths, ElementsAre(i1, e1, e2));
  // Runs parallel to paths: entry k holds the further keys of image k, joined by semicolons.
  EXPECT_THAT(extras, ElementsAre("Side=intra;DefocusMm=-1.5;PairId=1", "Side=extra;DiskDiameterPx=118.25;Enabled=0",
                                  "Side=extra"));

  // Image4 lies beyond the three images to be written, so it has to vanish together with its
  // Weight.
  TOrvoIniFile ini = Ini("[Images]\nCount=4\n[Image4]\nFile=old.fits\nWeight=3\n");
  RoddierSetWriteImages(ini, dir_.Path(), paths, extras);
  EXPECT_EQ(ini.ToText(),
            "[Images]\nCount=3\n\n[Image1]\nFile=i1.fits\nSide=intra\nDefocusMm=-1.5\nPairId=1\n\n"
            "[Image2]\nFile=e1.fits\nSide=extra\nDiskDiameterPx=118.25\nEnabled=0\n\n"
            "[Image3]\nFile=sub/e2.fits\nSide=extra\n");
  std::vector<std::string> lines;
  std::string error;
  ASSERT_TRUE(RoddierSetReadFrames(ini, dir_.Path(), lines, error)) << error;
  // Reading back gives the normalised lines rather than the input: the stray DEFOCUS and the
  // COMMENT are gone, the keywords are in capitals.
  EXPECT_THAT(lines, ElementsAre("INTRA " + i1, "DEFOCUS -1.5", "PAIR 1", "EXTRA " + e1, "DISC 118.25", "DISABLED",
                                 "EXTRA " + e2));
}

TEST_F(RoddierSetFiles, CalibrationListsRoundTripRelativeToTheSet) {
  TRoddierSetCalibFiles files;
  files.Dark = {dir_.File("cal/d1.fits"), dir_.File("cal/d2.fits")};
  files.Flat = {"/elsewhere/f.fits"};
  files.Bias = {dir_.File("b.fits")};
  // Neither the stale Dark3 nor the Note may survive, because the calibration section is written
  // anew as a whole.
  TOrvoIniFile ini = Ini("[Calibration]\nDark3=stale.fits\nNote=x\n");
  RoddierSetWriteCalibration(ini, dir_.Path(), files);
  // Frames is the sum over the lists, 2 + 1 + 1 = 4. The empty FlatDark list leaves no key, and
  // the flat outside the set's folder keeps its full path.
  EXPECT_EQ(ini.ToText(),
            "[Calibration]\nDark1=cal/d1.fits\nDark2=cal/d2.fits\nFlat1=/elsewhere/f.fits\nBias1=b.fits\nFrames=4\n");

  TRoddierSetCalibFiles read;
  // Filled beforehand to show that reading clears a list the set does not have.
  read.FlatDark = {"left over"};
  ASSERT_TRUE(RoddierSetReadCalibration(ini, dir_.Path(), read));
  EXPECT_EQ(read.Dark, files.Dark);
  EXPECT_EQ(read.Flat, files.Flat);
  EXPECT_THAT(read.FlatDark, IsEmpty());
  EXPECT_EQ(read.Bias, files.Bias);

  // A list ends at its first missing or empty key.
  ASSERT_TRUE(RoddierSetReadCalibration(Ini("[Calibration]\nDark1=a\nDark2= \nDark3=c\nFlat2=f\n"), "/s", read));
  // Dark2 holds just a blank, so Dark3 is not reached. Flat2 without a Flat1 gives an empty list
  // for the same reason.
  EXPECT_THAT(read.Dark, ElementsAre("/s/a"));
  EXPECT_THAT(read.Flat, IsEmpty());
  // Without the section the result is false, and the lists are emptied all the same.
  EXPECT_FALSE(RoddierSetReadCalibration(Ini("[Solver]\nMode=0\n"), "/s", read));
  EXPECT_THAT(read.Dark, IsEmpty());
}

TEST_F(RoddierSetFiles, AMultiPlaneSetSurvivesOpeningAndSavingElsewhere) {
  const std::string p1 = Image("p1.fits"), p2 = Image("p2.fits");
  const TOrvoIniFile set = Ini(
      "[Set]\nMethod=multiplane\n[MultiPlaneOptions]\nOrder=12\n[MultiPlaneMeasurement]\nSeeing=1.5\n"
      "[Images]\nCount=2\n[Image1]\nFile=p1.fits\nPositionMm=-2\nUse=1\nForeign=x\n"
      "[Image2]\nFile=p2.fits\nPositionMm=2.5\nWeight=0.5\n");
  const std::string task = dir_.File("task.mpd");
  std::string error;
  ASSERT_TRUE(RoddierSetToTask(set, dir_.Path(), task, error)) << error;

  // The images lie outside this second folder, so the saved set has to name them by full path.
  TTempDir other;
  TOrvoIniFile saved;
  RoddierSetFromTask(task, saved, other.Path());
  EXPECT_EQ(saved.ReadString("Set", "Method", ""), "multiplane");
  EXPECT_EQ(saved.ReadString("MultiPlaneOptions", "Order", ""), "12");
  EXPECT_EQ(saved.ReadString("MultiPlaneMeasurement", "Seeing", ""), "1.5");
  EXPECT_EQ(saved.ReadString("Images", "Count", ""), "2");
  EXPECT_EQ(saved.ReadString("Image1", "File", ""), p1);
  EXPECT_EQ(saved.ReadString("Image1", "PositionMm", ""), "-2");
  EXPECT_EQ(saved.ReadString("Image1", "Use", ""), "1");
  EXPECT_FALSE(saved.ValueExists("Image1", "Foreign"));  // carried by the save's foreign-key keeping
  EXPECT_EQ(saved.ReadString("Image2", "Weight", ""), "0.5");
}

TEST_F(RoddierSetFiles, AMultiPlaneSetBecomesATaskTheSolverReads) {
  const std::string p1 = Image("p1.fits"), p2 = Image("img/p2.fits");
  const std::string task = dir_.File("task.mpd");
  // Leftover content that the conversion must replace completely.
  WriteWholeFile(task, "stale");
  const TOrvoIniFile set = Ini(
      "[Set]\nMethod=multiplane\n[Instrument]\nApertureMm=254\nFocalLengthMm=1200\nPixelSizeUm=3.8\n"
      "WavelengthNm=600\nObstructionPct=33\nAutocollimation=1\nDefocusMm=1\n"
      "[Solver]\nZernikeOrder=10\n"
      "[Display]\nKeepTilt=1\nKeepDefocus=0\nKeepComa=0\nKeepAstigmatism=1\nKeepSpherical=0\n"
      "[MultiPlaneOptions]\nVariance=gain\nRemoveSpherical=0\n[MultiPlaneMeasurement]\nGainElectronsPerADU=1.5\n"
      "[Images]\nCount=3\n[Image1]\nFile=p1.fits\nPositionMm=-2\nPositionSource=focuser\nForeign=x\n"
      "[Image2]\nFile=\n[Image3]\nFile=img/p2.fits\nPositionMm=2.5\nUse=0\nWeight=0.5\n");
  std::string error;
  ASSERT_TRUE(RoddierSetToTask(set, dir_.Path(), task, error)) << error;
  const TOrvoIniFile ini(task);
  EXPECT_EQ(ini.ReadString("Task", "Kind", ""), "OrvoRoddier multi-plane diffraction (from a set)");
  // The set holds per cent, the task a fraction: 33 becomes 0.33. On the way back 0.2 becomes 20.
  EXPECT_EQ(ini.ReadString("Instrument", "Obstruction", ""), "0.33");
  EXPECT_FALSE(ini.ValueExists("Instrument", "DefocusMm"));
  // Use is filled in as 1 where the set does not give it, and the unknown key Foreign is not
  // passed on to the task.
  EXPECT_EQ(ini.ReadSectionLines("Plane1"),
            (std::vector<std::string>{"File=" + p1, "PositionMm=-2", "PositionSource=focuser", "Use=1"}));

  const TDiffractionTaskData t = LoadDiffractionTask(task);
  EXPECT_EQ(t.ApertureMm, 254.0);
  EXPECT_EQ(t.PixelSizeUm, 3.8);
  EXPECT_EQ(t.Binning, 1.0);  // the set has none
  EXPECT_EQ(t.WavelengthNm, 600.0);
  EXPECT_EQ(t.Obstruction, 0.33);
  EXPECT_EQ(t.GainElectronsPerADU, 1.5);
  EXPECT_EQ(t.Options.VarianceModel, dvmGainReadNoise);
  // The multi-plane options name no order here, so the set's general ZernikeOrder is taken.
  EXPECT_EQ(t.Options.Order, 10);
  EXPECT_TRUE(t.Options.Autocollimation);
  // Remove = not Keep, unless the set's multi-plane options say it.
  EXPECT_FALSE(t.Options.RemoveTilt);
  EXPECT_TRUE(t.Options.RemoveDefocus);
  EXPECT_TRUE(t.Options.RemoveComa);
  EXPECT_FALSE(t.Options.RemoveAstigmatism);
  // KeepSpherical=0 alone would turn this on; RemoveSpherical=0 in the multi-plane options takes
  // precedence.
  EXPECT_FALSE(t.Options.RemoveSpherical);
  // Image2 has no file and gets no plane, so Image3 becomes the second plane. The ASSERT protects
  // the index accesses below.
  ASSERT_EQ(t.Planes.size(), 2u);
  EXPECT_EQ(t.Planes[0].File, p1);
  EXPECT_EQ(t.Planes[0].PositionSource, ppsFocuser);
  EXPECT_EQ(t.Planes[1].File, p2);
  EXPECT_FALSE(t.Planes[1].Use);
  EXPECT_EQ(t.Planes[1].Weight, 0.5);

  // Saved into another folder: the task's content, images relative to the set.
  TTempDir other;
  std::filesystem::create_directories(other.File("sub"));
  TDiffractionTaskData changed = t;
  changed.Obstruction = 0.2;
  changed.Options.Autocollimation = false;
  changed.Planes[1].File = other.File("sub/p2.fits");
  SaveDiffractionTask(changed, dir_.File("changed.mpd"));
  // Content already in the set when the task is stored. The instrument section is merged, so
  // ApertureMm is replaced and DefocusMm stays; the options section is replaced, so Stale goes.
  TOrvoIniFile saved = Ini("[Instrument]\nApertureMm=80\nDefocusMm=1\n[MultiPlaneOptions]\nStale=1\n");
  RoddierSetFromTask(dir_.File("changed.mpd"), saved, other.Path());
  EXPECT_EQ(saved.ReadString("Set", "Method", ""), "multiplane");
  EXPECT_EQ(saved.ReadString("Instrument", "ApertureMm", ""), "254");
  EXPECT_EQ(saved.ReadString("Instrument", "DefocusMm", ""), "1");
  EXPECT_EQ(saved.ReadString("Instrument", "ObstructionPct", ""), "20");
  EXPECT_EQ(saved.ReadString("Instrument", "Autocollimation", ""), "0");
  EXPECT_FALSE(saved.ValueExists("MultiPlaneOptions", "Stale"));
  EXPECT_EQ(saved.ReadString("MultiPlaneOptions", "Variance", ""), "gain");
  EXPECT_EQ(saved.ReadString("MultiPlaneOptions", "RemoveTilt", ""), "0");
  EXPECT_EQ(saved.ReadString("MultiPlaneMeasurement", "GainElectronsPerADU", ""), "1.5");
  EXPECT_EQ(saved.ReadString("Images", "Count", ""), "2");
  // Saving the task has written out defaults that the first set left open, such as Weight=1. The
  // first image is outside the new folder and keeps its full path; the second is inside and
  // becomes relative.
  EXPECT_EQ(saved.ReadSectionLines("Image1"),
            (std::vector<std::string>{"File=" + p1, "Use=1", "PositionMm=-2", "PositionSource=focuser", "Weight=1",
                                      "PositionSigmaMm=0", "WavelengthNm=0"}));
  EXPECT_EQ(saved.ReadString("Image2", "File", ""), "sub/p2.fits");
  EXPECT_EQ(saved.ReadString("Image2", "Use", ""), "0");

  // A missing task file is thrown as an error here, whereas RoddierSetToTask returns false with a
  // message.
  ExpectOrvoError([&] { RoddierSetFromTask(dir_.File("gone.mpd"), saved, other.Path()); },
                  "Task file not found: " + dir_.File("gone.mpd"));
}

TEST_F(RoddierSetFiles, AMultiPlaneSetNeedsTwoImagesThatExist) {
  Image("p1.fits");
  const std::string task = dir_.File("task.mpd");
  struct TCase {
    std::string Images;
    std::string Error;
  };
  // An image without a file does not count, nor does a section beyond Count, so the first two rows
  // hold one usable image each.
  const TCase cases[] = {
      {"[Images]\nCount=2\n[Image1]\nFile=p1.fits\n[Image2]\nFile=\n", "a multi-plane set needs at least two images"},
      {"[Images]\nCount=1\n[Image1]\nFile=p1.fits\n[Image2]\nFile=p1.fits\n",
       "a multi-plane set needs at least two images"},
      {"[Images]\nCount=2\n[Image1]\nFile=p1.fits\n[Image2]\nFile=gone.fits\n",
       "image not found: " + dir_.File("gone.fits")},
  };
  for (const TCase& c : cases) {
    std::string error;
    EXPECT_FALSE(RoddierSetToTask(Ini("[Set]\nMethod=multiplane\n" + c.Images), dir_.Path(), task, error));
    EXPECT_EQ(error, c.Error);
    // A refused set must not leave a task file behind.
    EXPECT_FALSE(OrvoFileExists(task));
  }
}

TEST_F(RoddierSetFiles, CommitKeepsForeignContentAndNeverHalfWritesTheTarget) {
  const std::string target = dir_.File("m.roddierset");
  Image("img/a.fits");
  // The old set carries content to keep, content to drop, and three image sections whose extra
  // keys must find their new place by file name. img/b.fits does not exist, so the matching cannot
  // depend on the file being there.
  WriteWholeFile(target,
                 "[Set]\nMethod=pair\n[Instrument]\nApertureMm=100\nAddedByOther=1\n[Analyser]\nJob=7\n"
                 "[MultiPlaneOptions]\nOrder=9\n[Image2x]\nNote=kept\n[Images]\nCount=2\n"
                 "[image3]\nFile=gone.fits\n[Image1]\nFile=img/a.fits\nSide=extra\nRating=good\n"
                 "[Image2]\nFile=" + dir_.File("img/a.fits") + "\nRating=second\n[Image4]\nFile=IMG/B.FITS\nNote=case\n");
  // Holds just what this save wants to write; the commit fetches foreign content from the target
  // on disk.
  TOrvoIniFile ini;
  ini.WriteString("Set", "Method", "pair");
  ini.WriteString("Instrument", "ApertureMm", "200");
  RoddierSetWritePair(ini, dir_.Path(), dir_.File("img/a.fits"), dir_.File("img/b.fits"));
  std::string error;
  ASSERT_TRUE(RoddierSetCommit(ini, target, error)) << error;
  EXPECT_FALSE(OrvoFileExists(target + ".tmp"));
  const TOrvoIniFile saved(target);
  EXPECT_EQ(saved.ReadString("Instrument", "ApertureMm", ""), "200");
  EXPECT_FALSE(saved.ValueExists("Instrument", "AddedByOther"));  // own sections are written whole
  EXPECT_EQ(saved.ReadString("Analyser", "Job", ""), "7");
  EXPECT_EQ(saved.ReadString("MultiPlaneOptions", "Order", ""), "9");
  EXPECT_EQ(saved.ReadString("Image2x", "Note", ""), "kept");
  // Number 3 lies beyond the new count of 2, and no new image names its file, so the note-less
  // section goes.
  EXPECT_FALSE(saved.SectionExists("image3"));
  EXPECT_EQ(saved.ReadString("Image1", "Rating", ""), "good");  // the first old section naming the file wins
  // For keys the save writes itself the new value wins: the old section said extra.
  EXPECT_EQ(saved.ReadString("Image1", "Side", ""), "intra");
  // Extra keys follow the file, not the number. The old Image2 named img/a.fits, while the new
  // Image2 is img/b.fits.
  EXPECT_FALSE(saved.ValueExists("Image2", "Rating"));
  EXPECT_EQ(saved.ReadString("Image2", "Note", ""), "case");  // other letter case, same file name

  // A temporary path that cannot be written: the target stays as it was.
  const std::string before = ReadWholeFile(target);
  // A folder with content at the temporary path cannot be opened as a file, which makes the write
  // fail before the target is touched.
  std::filesystem::create_directories(target + ".tmp/blocked");
  TOrvoIniFile next;
  next.WriteString("Set", "Method", "pair");
  EXPECT_FALSE(RoddierSetCommit(next, target, error));
  EXPECT_EQ(error, "cannot write " + target + ".tmp");
  EXPECT_EQ(ReadWholeFile(target), before);
}

// The instrument numbers a set holds: numbers ValidateInstrument accepts for
// their field, or the message of the first field that fails.
TEST(RoddierSetInstrument, NumbersAreCheckedFieldByField) {
  // An empty DefocusMm passes but an empty wavelength does not, and a wavelength of 0 has a
  // message of its own. In the row with two bad fields the aperture is reported although it stands
  // second in the text: the order of the checks decides.
  const struct {
    const char* Text;
    const char* Message;  // empty: passes
  } cases[] = {
      {"", ""},
      {"[Instrument]\nApertureMm=200\nWavelengthNm=632,8\nDefocusMm=\n", ""},
      {"[Instrument]\nWavelengthNm=\n", "Wavelength must be from 200 to 20000 nm."},
      {"[Instrument]\nWavelengthNm=green\n", "Wavelength must be from 200 to 20000 nm."},
      {"[Instrument]\nWavelengthNm=100\n", "Wavelength must be from 200 to 20000 nm."},
      {"[Instrument]\nWavelengthNm=0\n", "Wavelength must be > 0."},
      {"[Instrument]\nBinning=Nan\n", "Binning must be > 0 and at most 1000."},
      {"[Instrument]\nFocalLengthMm=1e999\nApertureMm=x\n", "Aperture must be > 0 and at most 100000 mm."},
      {"[Instrument]\nDefocusMm=-1\n", "Defocus must not be negative."},
      {"[Instrument]\nPixelSizeUm=5000\n", "Pixel size must be > 0 and at most 1000 um."},
  };
  for (const auto& c : cases) {
    // Starts non-empty, so a passing set has to clear the message.
    std::string error = "x";
    EXPECT_EQ(RoddierSetCheckInstrument(Ini(c.Text), error), *c.Message == 0) << c.Text;
    EXPECT_EQ(error, c.Message) << c.Text;
  }
}

// The keys of the larger analysis are those of the set's own method: a
// pair set carries old sections of other methods without complaint.
TEST(RoddierSetAnalysisKeys, TheSetsMethodDecidesWhichSectionIsChecked) {
  // The same faulty sections go into each case, so differences in the report come from the method
  // alone.
  const std::string sections =
      "[MultiFrame]\nPairing=99\n[FullFrame]\nMaxStars=x\n[MultiPlaneOptions]\nGridSize=-4\nOrder=25\n";
  // For multiplane the two kinds of finding differ: GridSize=-4 is an error, while Order=25 is
  // replaced by the limit of 20 and gives a warning. The unknown method "triple" passes like a
  // pair.
  const struct {
    const char* Method;
    const char* Errors;
    const char* Warnings;
  } cases[] = {
      {"pair", "", ""},
      {"triple", "", ""},
      {"multiframe", "[MultiFrame] Pairing=99: allowed is an integer from 0 to 2", ""},
      {"fullframe", "[FullFrame] MaxStars=x: allowed is an integer from 1 to 10000", ""},
      {"multiplane", "[MultiPlaneOptions] GridSize=-4: allowed is an integer from 0 to 4096 (0: automatic)",
       "[MultiPlaneOptions] Order=25: 20 is used (allowed is an integer from 2 to 20)"},
  };
  for (const auto& c : cases) {
    TSetKeyReport report;
    // True is expected exactly where the row lists no error text.
    EXPECT_EQ(RoddierSetCheckAnalysisKeys(Ini(std::string("[Set]\nMethod=") + c.Method + "\n" + sections), report),
              *c.Errors == 0)
        << c.Method;
    EXPECT_EQ(report.ErrorText(), c.Errors) << c.Method;
    EXPECT_EQ(report.WarningText(), c.Warnings) << c.Method;
  }
}

}  // namespace
