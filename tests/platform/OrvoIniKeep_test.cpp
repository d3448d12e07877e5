/*
 * Checks that sections and keys belonging to another program survive when an INI file is written
 * anew, and how section names are matched against patterns. The merge tests fill an old and a new
 * TOrvoIniFile, pass both to OrvoKeepForeignKeys and compare the text or values of the new one.
 * The new object has to be filled before the call, because what it already holds decides what is
 * left alone.
 */
#include "OrvoIniKeep.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace {

TEST(OrvoIniKeepTest, SectionPatterns) {
  struct Case { const char* section; const char* pattern; bool matches; };
  // "#" stands for one or more digits that run to the end of the name: "plane12" fits, "Plane"
  // lacks a digit and "Plane1a" ends in a letter.
  for (const Case& c : {Case{"Plane1", "Plane#", true}, Case{"plane12", "Plane#", true},
                        Case{"Plane", "Plane#", false}, Case{"Plane1a", "Plane#", false},
                        Case{"Planes", "Plane#", false}, Case{"INSTRUMENT", "Instrument", true},
                        Case{"Instrument2", "Instrument", false}, Case{"7", "#", true}})
    EXPECT_EQ(OrvoSectionMatches(c.section, c.pattern), c.matches) << c.section << " ~ " << c.pattern;
}

// What the writer owns: a section or image key named here that is absent from the new file counts
// as dropped and is not restored.
const std::vector<std::string> kOwnSections = {"Stamp", "Instrument", "Plane#"};
const std::vector<std::string> kOwnImageKeys = {"File", "Role"};

TEST(OrvoIniKeepTest, ForeignSectionsAndImageKeysSurviveARewrite) {
  TOrvoIniFile oldIni;
  // Image3's path reduces to /data/Intra.FITS, the file Image1 already names, so its Note must not
  // appear in the result.
  oldIni.SetText(
      "[Stamp]\nMethod=pair\n"
      "[Instrument]\nAperture=200\nForeignKey=kept?\n"
      "[Plane1]\nZ=-1\n"
      "[Analyser]\n; the control application's own\nQueue = 3\n"
      "[Shared]\nOld=1\n"
      "[Image1]\nFile=/data/Intra.FITS\nRole=intra\nExposure=2.5\nRating=good\n"
      "[Image2]\nFile=extra.fits\nRole=extra\nNote=relative\n"
      "[Image3]\nFile=/data/sub/../Intra.FITS\nNote=same file again\n");
  TOrvoIniFile newIni;
  newIni.WriteString("Stamp", "Method", "pair");
  newIni.WriteString("Instrument", "Aperture", "250");
  newIni.WriteString("Shared", "New", "2");
  newIni.WriteString("Image1", "File", "/set/EXTRA.fits");
  newIni.WriteString("Image1", "Role", "extra");
  // Blanks and letter case must not prevent the match with /data/Intra.FITS, yet the value stays
  // as written.
  newIni.WriteString("Image2", "File", " /DATA/intra.fits ");
  newIni.WriteString("Image2", "Role", "intra");
  newIni.WriteString("Image2", "Rating", "mine");
  newIni.WriteString("Image4", "File", "/data/unknown.fits");

  // The last argument is the base for relative names: extra.fits becomes /set/extra.fits and so
  // matches the new Image1.
  OrvoKeepForeignKeys(&oldIni, &newIni, kOwnSections, "Image", kOwnImageKeys, "/set");

  EXPECT_EQ(newIni.ToText(),
            "[Stamp]\nMethod=pair\n\n"
            "[Instrument]\nAperture=250\n\n"  // own: untouched, the missing key is not brought back
            "[Shared]\nNew=2\n\n"             // exists in the new file: left alone
            // relative path of the old set, other letter case, moved to another section
            "[Image1]\nFile=/set/EXTRA.fits\nRole=extra\nNote=relative\n\n"
            // the first old section of that file wins; an existing key keeps the new value
            "[Image2]\nFile= /DATA/intra.fits \nRole=intra\nRating=mine\nExposure=2.5\n\n"
            "[Image4]\nFile=/data/unknown.fits\n\n"
            "[Analyser]\n; the control application's own\nQueue = 3\n");
  EXPECT_FALSE(newIni.SectionExists("Plane1"));  // own pattern
  EXPECT_FALSE(newIni.SectionExists("Image3"));  // image sections are never copied whole
}

TEST(OrvoIniKeepTest, PathsDifferingOnlyInCaseAreDifferentFilesHere) {
  TOrvoIniFile oldIni;
  oldIni.SetText(
      "[Image1]\nFile=/d/star.fits\nTag=lower\n"
      "[Image2]\nFile=/d/STAR.fits\nTag=upper\n"
      "[Image3]\nFile=/d/other.fits\nTag=other\n");
  TOrvoIniFile newIni;
  // An exact spelling beats a match that ignores case, so the tag comes from the old Image2, not
  // Image1.
  newIni.WriteString("Image1", "File", "/d/STAR.fits");
  newIni.WriteString("Image2", "File", "/d/Star.fits");   // names neither file exactly
  newIni.WriteString("Image3", "File", "/d/OTHER.fits");  // no ambiguity: letter case ignored
  OrvoKeepForeignKeys(&oldIni, &newIni, {}, "Image", {"File"}, "/d");
  EXPECT_EQ(newIni.ReadString("Image1", "Tag", ""), "upper");
  EXPECT_FALSE(newIni.ValueExists("Image2", "Tag"));
  EXPECT_EQ(newIni.ReadString("Image3", "Tag", ""), "other");
}

TEST(OrvoIniKeepTest, NothingHappensWithoutBothFiles) {
  TOrvoIniFile ini;
  ini.WriteString("A", "k", "v");
  OrvoKeepForeignKeys(nullptr, &ini, {}, "Image", {}, "/");
  OrvoKeepForeignKeys(&ini, nullptr, {}, "Image", {}, "/");
  EXPECT_EQ(ini.ToText(), "[A]\nk=v\n");
}

TEST(OrvoIniKeepTest, ForeignContentSurvivesTheFileRoundTrip) {
  TTempDir dir;
  const std::string path = dir.File("job.roddierset");
  WriteWholeFile(path, "[Stamp]\nMethod=pair\n\n[OrvoAnalyser]\nJob = 17 ; keep\n");
  TOrvoIniFile oldIni(path);
  // No file exists under this name yet, so the object starts empty. UpdateFile has to follow the
  // merge, or the kept section would not reach the disk.
  TOrvoIniFile newIni(path + ".tmp");
  newIni.WriteString("Stamp", "Method", "multiframe");
  OrvoKeepForeignKeys(&oldIni, &newIni, {"Stamp"}, "Image", {"File"}, dir.Path());
  newIni.UpdateFile();
  EXPECT_EQ(ReadWholeFile(path + ".tmp"), "[Stamp]\nMethod=multiframe\n\n[OrvoAnalyser]\nJob = 17 ; keep\n");
}

}  // namespace
