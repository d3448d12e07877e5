/*
 * Exercises the stored choice of dark, flat, flat dark and bias files: reading and writing
 * FrameCalibration.ini, taking over copies from other folders, and keeping the user's lists apart
 * from those of an open set. The settings and the environment are shared by the whole process, so
 * the fixture redirects the configuration folders and calls FrameCalibrationInit before and after
 * each test. A typical test writes an ini file or sets lists, loads or saves, then checks
 * GetFrameCalibration or the raw text. An Init between a save and a load empties the memory, so
 * what comes back must come from the file.
 */
#include "FrameCalibration.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "CalibrationLists.h"
#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"
#include "TestSupport.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Every test gets its own configuration folders and an environment without
// RODDIER_TEST_ variables (they would switch the settings file off).
class FrameCalibrationSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The names are collected in a pass of their own because unsetenv changes environ, which must
    // not happen while the loop walks it.
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
      std::string entry = *e;
      if (StartsText("RODDIER_TEST_", entry)) names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& name : names) {
      // The value is copied into a std::string before unsetenv, since the pointer from getenv may
      // not outlive the change.
      removed_.emplace_back(name, std::getenv(name.c_str()));
      unsetenv(name.c_str());
    }
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An unset variable and one set to an empty text both leave oldXdg_ empty; this flag tells
    // TearDown which of the two to restore.
    hadXdg_ = xdg != nullptr;
    if (xdg) oldXdg_ = xdg;
    setenv("XDG_CONFIG_HOME", (dir_.Path() + "xdg").c_str(), 1);
    // The last folder is the program's own, so suite/Vendral/ used by LegacyCopy() becomes its
    // sibling. The pieces are joined without a separator, so Path() has to end in one for the
    // folders to land inside the temporary directory.
    OrvoSetConfigDirOverride(dir_.Path() + "suite/OrvoAnalyser/");
    // Runs last, when the folders are redirected and the test variables are gone, so that nothing
    // from the user's real configuration can enter the state.
    FrameCalibrationInit();
  }
  // Undoes SetUp. The variable is cleared here as well in case a test ended before its own
  // unsetenv, and it must go before removed_ is put back: the other order would delete a variable
  // of that name that the user had set.
  void TearDown() override {
    unsetenv("roddier_test_calibration");
    FrameCalibrationInit();
    OrvoSetConfigDirOverride("");
    if (hadXdg_)
      setenv("XDG_CONFIG_HOME", oldXdg_.c_str(), 1);
    else
      unsetenv("XDG_CONFIG_HOME");
    for (const auto& [name, value] : removed_) setenv(name.c_str(), value.c_str(), 1);
  }

  // Built on each call from the override made in SetUp, so it names the redirected file only while
  // a test is running.
  std::string SettingsPath() const { return OrvoProgramDataDir("") + "FrameCalibration.ini"; }
  std::string AppConfigCopy() const { return dir_.Path() + "xdg/" + OrvoProgramName() + "/FrameCalibration.ini"; }
  std::string LegacyCopy() const { return dir_.Path() + "suite/Vendral/FrameCalibration.ini"; }
  // The configuration folders do not exist at the start of a test, so the parents are created
  // first.
  void WriteFile(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    WriteWholeFile(path, text);
  }

  TTempDir dir_;
  std::vector<std::pair<std::string, std::string>> removed_;
  bool hadXdg_ = false;
  std::string oldXdg_;
};

// Names are for display, keys for the ini file: the key carries no space or bracket, as in "Flat
// dark" against FlatDark. The keys give entries such as FlatDarkCount and FlatDark1.
TEST_F(FrameCalibrationSettingsTest, KindNamesAndKeys) {
  EXPECT_EQ(CalibrationFrameKindName(cfkDark), "Dark");
  EXPECT_EQ(CalibrationFrameKindName(cfkFlat), "Flat");
  EXPECT_EQ(CalibrationFrameKindName(cfkFlatDark), "Flat dark");
  EXPECT_EQ(CalibrationFrameKindName(cfkBias), "Bias (offset)");
  EXPECT_EQ(CalibrationFrameKindKey(cfkFlatDark), "FlatDark");
  EXPECT_EQ(CalibrationFrameKindKey(cfkBias), "Bias");
}

TEST_F(FrameCalibrationSettingsTest, StartsOffAndEmpty) {
  const TFrameCalibrationSettings s = GetFrameCalibration();
  EXPECT_FALSE(s.Enabled);
  for (const auto& list : s.Files) EXPECT_TRUE(list.empty());
  EXPECT_FALSE(FrameCalibrationAvailable());
}

// The count limits which numbers are read, and empty or missing entries are dropped. DarkCount=3
// with an empty Dark2 therefore gives two files, and Dark4 is left out. A zero or negative count
// gives an empty list even if entries follow. Dark03 is not another spelling of Dark3, and keys of
// the same name in another section are ignored.
TEST_F(FrameCalibrationSettingsTest, LoadClosesGapsAndHonoursCounts) {
  WriteFile(SettingsPath(),
            "[Other]\nDark1=/not/this\n\n"
            "[FrameCalibration]\n"
            "Enabled=1\n"
            "DarkCount=3\nDark1=/d/a.fits\nDark2=\nDark3=/d/c.fits\n"
            "FlatCount=0\nFlat1=/f/ignored.fits\n"
            "flatdarkcount=2\nFLATDARK2=/fd/second.fits\n"  // keys in any case; FlatDark1 missing
            "BiasCount=-4\nBias1=/b/ignored.fits\n"
            "Dark4=/d/beyond-count.fits\nDark03=/d/not-canonical.fits\n");
  LoadFrameCalibrationSettings();
  const TFrameCalibrationSettings s = GetFrameCalibration();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.Files[cfkDark], (std::vector<std::string>{"/d/a.fits", "/d/c.fits"}));
  EXPECT_TRUE(s.Files[cfkFlat].empty());
  EXPECT_EQ(s.Files[cfkFlatDark], (std::vector<std::string>{"/fd/second.fits"}));
  EXPECT_TRUE(s.Files[cfkBias].empty());
}

// 2147483647 is the largest 32-bit int, so a loader that reserved room for the count, or stepped
// an int index up to and including it, would fail. Both entries must be found, in the order of
// their numbers, with the huge gap between them closed.
TEST_F(FrameCalibrationSettingsTest, HugeCountLoadsWhatIsThere) {
  WriteFile(SettingsPath(),
            "[FrameCalibration]\nEnabled=0\nDarkCount=2147483647\nDark1=/d/a.fits\nDark2000000=/d/b.fits\n");
  LoadFrameCalibrationSettings();
  EXPECT_EQ(GetFrameCalibration().Files[cfkDark], (std::vector<std::string>{"/d/a.fits", "/d/b.fits"}));
}

TEST_F(FrameCalibrationSettingsTest, MissingOrUnreadableFileKeepsSettings) {
  // The arguments are the dark, flat, flat dark and bias lists in this order, then the Enabled
  // flag.
  const auto before = CalibrationLists({"/d/a.fits"}, {}, {}, {}, true);
  SetFrameCalibration(before);
  LoadFrameCalibrationSettings();  // no file anywhere
  EXPECT_TRUE(SameFrameCalibrationFiles(GetFrameCalibration(), before));
  EXPECT_TRUE(GetFrameCalibration().Enabled);

  // Unlike the missing file above, this path exists but cannot be read or replaced as a file.
  // Loading must again leave the settings in memory alone, while an explicit save reports the
  // failure.
  fs::create_directories(SettingsPath());  // a folder where the file should be
  LoadFrameCalibrationSettings();
  EXPECT_TRUE(SameFrameCalibrationFiles(GetFrameCalibration(), before));
  EXPECT_TRUE(GetFrameCalibration().Enabled);
  EXPECT_THROW(SaveFrameCalibrationSettings(), EOrvoError);
  // The flag changes from true to false, which triggers a save. The switch takes effect in memory
  // even though that save cannot succeed.
  SetFrameCalibrationEnabled(false);  // the failed save is swallowed
  EXPECT_FALSE(GetFrameCalibration().Enabled);
}

TEST_F(FrameCalibrationSettingsTest, SaveWritesKeysInOrderAndKeepsOtherSections) {
  // The old section holds more entries than the new lists and an unknown key. This shows that the
  // section is replaced as a whole, while the text before and after it survives, comment line
  // included.
  WriteFile(SettingsPath(),
            "; written by another program\n[Other]\nKey=Value\n\n"
            "[FrameCalibration]\nEnabled=0\nDarkCount=5\nDark1=x\nDark2=x\nDark3=x\nDark4=x\nDark5=x\nStale=1\n\n"
            "[Tail]\nA=1\n");
  SetFrameCalibration(CalibrationLists({"/d/a.fits", "/d/b.fits"}, {"/f/one.tif"}, {}, {"/b/bias.fits"}, true));
  SaveFrameCalibrationSettings();
  const std::string text = ReadWholeFile(SettingsPath());
  EXPECT_NE(text.find("; written by another program\n[Other]\nKey=Value\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[Tail]\nA=1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[FrameCalibration]\nEnabled=1\nDarkCount=2\nDark1=/d/a.fits\nDark2=/d/b.fits\n"
                      "FlatCount=1\nFlat1=/f/one.tif\nFlatDarkCount=0\nBiasCount=1\nBias1=/b/bias.fits\n"),
            std::string::npos)
      << text;
  // Dark3 to Dark5 of the old file would come back at a later load if the count grew again, so
  // they must be gone and not merely uncounted.
  EXPECT_EQ(text.find("Dark3"), std::string::npos);
  EXPECT_EQ(text.find("Stale"), std::string::npos);
  // No temporary file may stay beside the settings after a successful save.
  EXPECT_FALSE(fs::exists(SettingsPath() + ".tmp"));

  // And back.
  FrameCalibrationInit();
  LoadFrameCalibrationSettings();
  const auto s = GetFrameCalibration();
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(
      SameFrameCalibrationFiles(s, CalibrationLists({"/d/a.fits", "/d/b.fits"}, {"/f/one.tif"}, {}, {"/b/bias.fits"})));
}

// Saving does not close gaps: three entries with an empty one in the middle are written as
// DarkCount=3 and an empty Dark2. The gap is closed on loading, as LoadClosesGapsAndHonoursCounts
// shows.
TEST_F(FrameCalibrationSettingsTest, EmptyEntriesAreWrittenAsTheyStand) {
  SetFrameCalibration(CalibrationLists({"/d/a.fits", "", "/d/c.fits"}, {}, {}, {}, false));
  SaveFrameCalibrationSettings();
  const std::string text = ReadWholeFile(SettingsPath());
  EXPECT_NE(text.find("Enabled=0\nDarkCount=3\nDark1=/d/a.fits\nDark2=\nDark3=/d/c.fits\n"), std::string::npos) << text;
}

// One entry takes one line of the ini file, so a path with a line break would be read back as two
// lines. The save is refused as a whole: the earlier file stays the same byte for byte, although
// Enabled and the bias list had changed in memory.
TEST_F(FrameCalibrationSettingsTest, PathWithLineBreakIsRefused) {
  SetFrameCalibration(CalibrationLists({"/d/a.fits"}, {}, {}, {}, false));
  SaveFrameCalibrationSettings();
  const std::string before = ReadWholeFile(SettingsPath());
  SetFrameCalibration(CalibrationLists({"/d/a.fits"}, {}, {}, {"/b/two\nlines.fits"}, true));
  try {
    SaveFrameCalibrationSettings();
    FAIL() << "no exception";
  } catch (const EOrvoError& e) {
    // The message uses the display name in lower case and shows the line break as a backslash and
    // an n, so the text itself stays on one line.
    EXPECT_STREQ(e.what(),
                 "The bias (offset) file \"/b/two\\nlines.fits\" has a line break in its path and cannot be stored "
                 "in FrameCalibration.ini.");
  }
  EXPECT_EQ(ReadWholeFile(SettingsPath()), before);
}

TEST_F(FrameCalibrationSettingsTest, TestVariableKeepsTheFileUntouched) {
  WriteFile(SettingsPath(), "[FrameCalibration]\nEnabled=1\nDarkCount=1\nDark1=/d/a.fits\n");
  const std::string before = ReadWholeFile(SettingsPath());

  // A variable whose value, not name, holds the prefix does not count.
  setenv("ORVO_SOMETHING", "RODDIER_TEST_X", 1);
  EXPECT_FALSE(CalibrationTestEnvironment());
  unsetenv("ORVO_SOMETHING");

  // The name is compared without regard to case and the value does not matter, so a variable that
  // is set but empty already switches the file off.
  setenv("roddier_test_calibration", "", 1);  // lower case, empty value
  EXPECT_TRUE(CalibrationTestEnvironment());
  LoadFrameCalibrationSettings();
  EXPECT_FALSE(GetFrameCalibration().Enabled);
  EXPECT_TRUE(GetFrameCalibration().Files[cfkDark].empty());

  // Each of these two calls changes the flag and would normally save. With the variable set, they
  // and the explicit save below return without an error and without touching the file.
  SetFrameCalibrationEnabled(true);
  SetFrameCalibrationEnabled(false);
  SetFrameCalibration(CalibrationLists({"/d/other.fits"}, {}, {}, {}));
  SaveFrameCalibrationSettings();
  EXPECT_EQ(ReadWholeFile(SettingsPath()), before);

  unsetenv("roddier_test_calibration");
  // The environment is looked at on each call and the answer is not remembered, so removing the
  // variable takes effect at once.
  EXPECT_FALSE(CalibrationTestEnvironment());
}

TEST_F(FrameCalibrationSettingsTest, EnabledSwitchSavesOnlyOnChange) {
  SetFrameCalibration(CalibrationLists({"/d/a.fits"}, {}, {}, {}, false));
  SetFrameCalibrationEnabled(false);  // no change: nothing written
  // This also shows that SetFrameCalibration by itself writes nothing. The file first appears with
  // the real change below, and then it holds the lists as well as the flag.
  EXPECT_FALSE(fs::exists(SettingsPath()));
  SetFrameCalibrationEnabled(true);
  EXPECT_NE(ReadWholeFile(SettingsPath()).find("Enabled=1\nDarkCount=1\nDark1=/d/a.fits\n"), std::string::npos);
}

TEST_F(FrameCalibrationSettingsTest, SetListsNeverReachTheFile) {
  const auto user = CalibrationLists({"/user/dark.fits"}, {"/user/flat.fits"}, {}, {}, true);
  SetFrameCalibration(user);
  SaveFrameCalibrationSettings();

  // The second argument says whether the set brings lists of its own. If so, they replace the
  // user's lists in GetFrameCalibration but must not be stored.
  SetFrameCalibrationOfSet(CalibrationLists({"/set/dark.fits"}, {}, {}, {"/set/bias.fits"}, true), true);
  EXPECT_EQ(GetFrameCalibration().Files[cfkDark], (std::vector<std::string>{"/set/dark.fits"}));
  // Saves while the set's lists are in effect: the new flag goes into the file together with the
  // user's lists, not those now in use.
  SetFrameCalibrationEnabled(false);

  const std::string text = ReadWholeFile(SettingsPath());
  EXPECT_NE(text.find("Enabled=0\nDarkCount=1\nDark1=/user/dark.fits\nFlatCount=1\nFlat1=/user/flat.fits\n"
                      "FlatDarkCount=0\nBiasCount=0\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("/set/"), std::string::npos);
  // The set's lists stay in effect while it is open.
  EXPECT_EQ(GetFrameCalibration().Files[cfkBias], (std::vector<std::string>{"/set/bias.fits"}));

  // A set without lists of its own: the user's lists again, Enabled from the set.
  SetFrameCalibrationOfSet(CalibrationLists({"/ignored.fits"}, {}, {}, {}, true), false);
  auto s = GetFrameCalibration();
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(SameFrameCalibrationFiles(s, user));

  // Switching calibration off keeps the user's lists.
  SetFrameCalibrationEnabled(false);
  s = GetFrameCalibration();
  EXPECT_FALSE(s.Enabled);
  EXPECT_TRUE(SameFrameCalibrationFiles(s, user));

  // New lists from the dialog while a set's are in effect become the user's.
  SetFrameCalibrationOfSet(CalibrationLists({"/set/dark.fits"}, {}, {}, {}, true), true);
  SetFrameCalibration(CalibrationLists({"/new/dark.fits"}, {}, {}, {}, true));
  SaveFrameCalibrationSettings();
  EXPECT_NE(ReadWholeFile(SettingsPath()).find("Dark1=/new/dark.fits\n"), std::string::npos);
}

// A dark, flat or bias list is not needed in combination: a bias or a flat alone makes calibration
// available, a flat dark alone does not, and Enabled plays no part. The list comparison also
// ignores Enabled, but it heeds the order, the letter case, the length and the kind of list a path
// stands in.
TEST_F(FrameCalibrationSettingsTest, AvailabilityAndListComparison) {
  SetFrameCalibration(CalibrationLists({}, {}, {"/fd.fits"}, {}, true));
  EXPECT_FALSE(FrameCalibrationAvailable());
  SetFrameCalibration(CalibrationLists({}, {}, {}, {"/bias.fits"}, false));
  EXPECT_TRUE(FrameCalibrationAvailable());
  SetFrameCalibration(CalibrationLists({}, {"/flat.fits"}, {}, {}, false));
  EXPECT_TRUE(FrameCalibrationAvailable());

  const auto a = CalibrationLists({"/a.fits", "/b.fits"}, {}, {}, {}, true);
  EXPECT_TRUE(SameFrameCalibrationFiles(a, CalibrationLists({"/a.fits", "/b.fits"}, {}, {}, {}, false)));
  EXPECT_FALSE(SameFrameCalibrationFiles(a, CalibrationLists({"/b.fits", "/a.fits"}, {}, {}, {})));
  EXPECT_FALSE(SameFrameCalibrationFiles(a, CalibrationLists({"/A.fits", "/b.fits"}, {}, {}, {})));
  EXPECT_FALSE(SameFrameCalibrationFiles(a, CalibrationLists({"/a.fits"}, {}, {}, {})));
  EXPECT_FALSE(SameFrameCalibrationFiles(a, CalibrationLists({}, {"/a.fits", "/b.fits"}, {}, {})));
}

TEST_F(FrameCalibrationSettingsTest, TakeOverPrefersTheApplicationFolder) {
  WriteFile(AppConfigCopy(), "[FrameCalibration]\nEnabled=1\nDarkCount=1\nDark1=/from/app.fits\n");
  WriteFile(LegacyCopy(), "[FrameCalibration]\nEnabled=1\nDarkCount=1\nDark1=/from/legacy.fits\n");
  // The take-over happens only while the program's own file is absent, so this must hold before
  // the first call below.
  ASSERT_FALSE(fs::exists(SettingsPath()));
  // Asking for the path is enough to make the copy; no load is needed.
  EXPECT_EQ(FrameCalibrationSettingsFile(), SettingsPath());
  EXPECT_EQ(ReadWholeFile(SettingsPath()), ReadWholeFile(AppConfigCopy()));
  LoadFrameCalibrationSettings();
  EXPECT_EQ(GetFrameCalibration().Files[cfkDark], (std::vector<std::string>{"/from/app.fits"}));

  // An existing file is never replaced by an older copy.
  SetFrameCalibration(CalibrationLists({"/mine.fits"}, {}, {}, {}));
  SaveFrameCalibrationSettings();
  FrameCalibrationInit();
  LoadFrameCalibrationSettings();
  EXPECT_EQ(GetFrameCalibration().Files[cfkDark], (std::vector<std::string>{"/mine.fits"}));
}

// With no copy in the application folder, the load itself finds the Vendral file and copies it to
// the program's own place first.
TEST_F(FrameCalibrationSettingsTest, TakeOverFallsBackToTheLegacyFolder) {
  WriteFile(LegacyCopy(), "[FrameCalibration]\nEnabled=0\nFlatCount=1\nFlat1=/from/legacy.fits\n");
  LoadFrameCalibrationSettings();
  EXPECT_EQ(GetFrameCalibration().Files[cfkFlat], (std::vector<std::string>{"/from/legacy.fits"}));
  EXPECT_TRUE(fs::exists(SettingsPath()));
}

}  // namespace
