/*
 * Tests an INI class that keeps a file as lines of text, so that several programs can share one
 * file without disturbing each other's sections. Text enters through a path or SetText, is read
 * and changed in memory, and leaves through ToText, UpdateFile or SaveToFile. Most tests compare
 * the complete output text, because blanks, comments, spelling and order are part of what must be
 * kept. Lookups ignore the case of section and key names, while the spelling written first stays
 * in the text.
 */
#include "OrvoIniFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "TestSupport.h"

namespace {

// A file as another program of the suite might write it: a leading comment,
// blanks around "=", comments and odd lines inside sections, CRLF line ends
// in one section, quotes that must stay.
const char kForeign[] =
    "; written by OrvoAnalyser\n"
    "\n"
    "[Instrument]\n"
    "Aperture = 200\n"
    "Focal=1200\n"
    "; a comment of the other program\n"
    "\n"
    "[OrvoAnalyser]\r\n"
    "  LastJob  =  \"C:\\jobs\\a b.roddierset\"  \r\n"
    "Odd line without separator\r\n"
    "Formula=a=b+c\r\n"
    "\r\n"
    "\r\n"
    "[Display]\n"
    "Palette=Jet\n";

// Mixes changes with untouched foreign content and compares the whole file. Lines nobody changed
// keep their inner blanks, but CR LF becomes LF and the two blank lines before [Display] shrink to
// one.
TEST(OrvoIniFileTest, ReadModifyWriteKeepsUntouchedSectionsVerbatim) {
  TTempDir dir;
  const std::string path = dir.File("set.roddierset");
  WriteWholeFile(path, kForeign);

  TOrvoIniFile ini(path);
  EXPECT_EQ(ini.ReadString("instrument", "APERTURE", "x"), "200");
  EXPECT_EQ(ini.ReadString("ORVOANALYSER", "lastjob", ""), "\"C:\\jobs\\a b.roddierset\"");
  // The first "=" splits the line, so the key is "Formula" and the value "a=b+c" keeps its own
  // "=".
  EXPECT_EQ(ini.ReadString("OrvoAnalyser", "Formula", ""), "a=b+c");
  EXPECT_FALSE(ini.ValueExists("OrvoAnalyser", "Odd line without separator"));

  ini.WriteString("INSTRUMENT", "focal", "1500");  // existing key: rewritten in place
  // Writing an equal value must not turn "Aperture = 200" into "Aperture=200"; otherwise merely
  // saving would alter another program's lines.
  ini.WriteString("Instrument", "Aperture", "200");  // same value: line text kept
  // A new key goes after the last line of its section that is not blank, here the comment, so the
  // blank line before the next section stays where it was.
  ini.WriteInteger("Instrument", "Binning", 2);
  ini.WriteString("Registration", "Method", "centroid");
  ini.UpdateFile();

  EXPECT_EQ(ReadWholeFile(path),
            "; written by OrvoAnalyser\n"
            "\n"
            "[Instrument]\n"
            "Aperture = 200\n"
            "Focal=1500\n"
            "; a comment of the other program\n"
            "Binning=2\n"
            "\n"
            "[OrvoAnalyser]\n"
            "  LastJob  =  \"C:\\jobs\\a b.roddierset\"  \n"
            "Odd line without separator\n"
            "Formula=a=b+c\n"
            "\n"
            "[Display]\n"
            "Palette=Jet\n"
            "\n"
            "[Registration]\n"
            "Method=centroid\n");

  // A second pass of the same program changes nothing.
  TOrvoIniFile again(path);
  // The layout must be stable after one save: loading the result and writing it again gives the
  // same text.
  EXPECT_EQ(again.ToText(), ReadWholeFile(path));
}

TEST(OrvoIniFileTest, BuildsTheFixedLayoutInOrderOfFirstWrite) {
  TOrvoIniFile ini;
  ini.WriteInteger("Result", "Contract", 1);
  ini.WriteString("Result", "Module", "OrvoRoddier");
  ini.WriteString("Files", "Wft", "");
  ini.WriteString("result", "STATUS", "done");  // joins [Result] under its first spelling
  ini.WriteString("RESULT", "module", "X");     // keeps the key's first spelling and place
  // The value of Module changes to X in its old place, and the later spellings "result" and
  // "RESULT" open no second section. The blank line stands between sections only, not at the end.
  EXPECT_EQ(ini.ToText(), "[Result]\nContract=1\nModule=X\nSTATUS=done\n\n[Files]\nWft=\n");
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"Result", "Files"}));
  EXPECT_EQ(ini.ReadSection("result"), (std::vector<std::string>{"Contract", "Module", "STATUS"}));
  EXPECT_TRUE(TOrvoIniFile().ToText().empty());
}

// WriteFloat keeps fifteen significant digits and writes NaN as "Nan", unlike the contract's
// numbers with ten digits and empty text. The comma locale must affect neither writing nor
// reading.
TEST(OrvoIniFileTest, NumbersUseThePointUnderACommaLocale) {
  UseCommaLocale();
  TOrvoIniFile ini;
  ini.WriteFloat("N", "Half", 1.5);
  ini.WriteFloat("N", "Small", 1e-5);
  ini.WriteFloat("N", "Third", 1.0 / 3.0);
  ini.WriteFloat("N", "NaN", std::numeric_limits<double>::quiet_NaN());
  ini.WriteString("N", "Comma", "2,5");
  ini.WriteString("N", "Point", " 2.25 ");
  EXPECT_EQ(ini.ReadString("N", "Half", ""), "1.5");
  EXPECT_EQ(ini.ReadString("N", "Small", ""), "1E-5");
  EXPECT_EQ(ini.ReadString("N", "Third", ""), "0.333333333333333");
  EXPECT_EQ(ini.ReadString("N", "NaN", ""), "Nan");
  EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "Point", 0), 2.25);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "Half", 0), 1.5);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "Comma", -1), -1);  // "," is not read here
  // The word written for NaN is not read as a number, so the caller's default comes back.
  EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "NaN", -1), -1);
  EXPECT_DOUBLE_EQ(ini.ReadFloat("N", "Missing", 7), 7);
  UseClassicLocale();
}

TEST(OrvoIniFileTest, IntegerAndBooleanReading) {
  TOrvoIniFile ini;
  ini.SetText("[S]\nA=42\nB=-7\nC=4.5\nD=\nE=12abc\nT=1\nT2=1x\nF=0\nF2=true\nF3=yes\nEmpty=\n");
  struct IntCase { const char* key; int expected; };
  // The whole text must be an integer. "4.5", "12abc" and an empty value all give the default 99;
  // nothing is rounded or cut off.
  for (const IntCase& c : {IntCase{"A", 42}, IntCase{"B", -7}, IntCase{"C", 99}, IntCase{"D", 99},
                           IntCase{"E", 99}, IntCase{"Missing", 99}})
    EXPECT_EQ(ini.ReadInteger("S", c.key, 99), c.expected) << c.key;
  EXPECT_EQ(ini.ReadInt64("S", "A", 0), 42);
  struct BoolCase { const char* key; bool defaultValue; bool expected; };
  // "1" and "1x" are true, while "0", "true" and "yes" are false even when the default is true.
  // The default applies only to an empty or missing value.
  for (const BoolCase& c : {BoolCase{"T", false, true}, BoolCase{"T2", false, true}, BoolCase{"F", true, false},
                            BoolCase{"F2", true, false}, BoolCase{"F3", true, false},
                            BoolCase{"Empty", true, true}, BoolCase{"Missing", true, true},
                            BoolCase{"Missing", false, false}})
    EXPECT_EQ(ini.ReadBool("S", c.key, c.defaultValue), c.expected) << c.key;
  ini.WriteBool("S", "W1", true);
  ini.WriteBool("S", "W0", false);
  EXPECT_EQ(ini.ReadString("S", "W1", ""), "1");
  EXPECT_EQ(ini.ReadString("S", "W0", ""), "0");
  EXPECT_EQ(ini.ReadString("S", "Empty", "default"), "");  // existing empty value is not the default
}

TEST(OrvoIniFileTest, EraseDeleteAndRepeatedNames) {
  TOrvoIniFile ini;
  ini.SetText("[A]\nk=1\nk=2\n[B]\nx=1\n[a]\nm=3\n");
  // A repeated section joins the first; a repeated key reads as its first.
  EXPECT_EQ(ini.ReadSections(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(ini.ReadString("A", "m", ""), "3");
  EXPECT_EQ(ini.ReadString("A", "K", ""), "1");
  // The joined section holds the lines k=1, k=2 and m=3, but the repeated k is listed once, which
  // puts m at index 1.
  ASSERT_EQ(ini.ReadSectionValues("A").size(), 2u);
  EXPECT_EQ(ini.ReadSectionValues("A")[1].Key, "m");

  // If only the first line were deleted, k=2 would come to light and the key would seem to have
  // changed its value.
  ini.DeleteKey("a", "K");  // every line of that key goes
  EXPECT_FALSE(ini.ValueExists("A", "k"));
  ini.DeleteKey("Missing", "k");
  ini.EraseSection("a");
  EXPECT_FALSE(ini.SectionExists("A"));
  ini.WriteString("A", "k", "new");  // a rewritten section comes last
  EXPECT_EQ(ini.ToText(), "[B]\nx=1\n\n[A]\nk=new\n");
  EXPECT_TRUE(ini.ReadSection("Missing").empty());
}

TEST(OrvoIniFileTest, SectionLinesKeepLinesWithoutAValue) {
  TOrvoIniFile ini;
  ini.SetText("[FullFrame]\nThresholdSigma = 5\n; comment\n\n  Preselect  \nModel=SOR\nmodel=DM\n[Other]\nx=1\n");
  // Blanks around the key and value are removed, and comments and empty lines are dropped. A line
  // without "=" stays, and so do both Model and model, unlike in ReadSectionValues, where a
  // repeated key appears once.
  EXPECT_EQ(ini.ReadSectionLines("fullframe"),
            (std::vector<std::string>{"ThresholdSigma=5", "Preselect", "Model=SOR", "model=DM"}));
  EXPECT_TRUE(ini.ReadSectionLines("Missing").empty());
}

TEST(OrvoIniFileTest, ALineBreakInAValueCannotSplitTheLine) {
  TOrvoIniFile ini;
  // Each CR and each LF is replaced by one space, so CR LF leaves two spaces before "k=v". Without
  // this, the value would create a section of its own when the file is read again.
  ini.WriteString("S", "Path", "a\n[Injected]\r\nk=v");
  EXPECT_EQ(ini.ToText(), "[S]\nPath=a [Injected]  k=v\n");
  TOrvoIniFile back;
  back.SetText(ini.ToText());
  EXPECT_FALSE(back.SectionExists("Injected"));
}

TEST(OrvoIniFileTest, MissingFileIsEmptyAndFailuresAreReported) {
  TTempDir dir;
  // A file that does not exist is a normal start: the object is empty but remembers the path, and
  // UpdateFile creates the file there.
  TOrvoIniFile missing(dir.File("none.ini"));
  EXPECT_TRUE(missing.ReadSections().empty());
  EXPECT_EQ(missing.FileName(), dir.File("none.ini"));
  missing.WriteString("S", "k", "v");
  missing.UpdateFile();
  EXPECT_EQ(ReadWholeFile(dir.File("none.ini")), "[S]\nk=v\n");

  try {
    // A path that exists but cannot be read must throw. If it passed as empty, a later save could
    // replace content that was never loaded.
    TOrvoIniFile folder(dir.Path());
    FAIL() << "a folder must not read as an empty INI";
  } catch (const EIniFileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read " + dir.Path());
  }
  // SaveToFile does not create missing parent folders, so this path fails and the message names
  // it.
  const std::string bad = dir.File("no/such/folder.ini");
  try {
    missing.SaveToFile(bad);
    FAIL();
  } catch (const EIniFileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot write " + bad);
  }
}

TEST(OrvoIniFileTest, ByteOrderMarkAndCarriageReturnsAreRead) {
  TOrvoIniFile ini;
  // The byte order mark stands before the first "[" and must not hide the section header. It is
  // kept on writing, while the CR of each line end is dropped.
  ini.SetText("\xEF\xBB\xBF[S]\r\nk=v\r\n");
  EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
  EXPECT_EQ(ini.ToText(), "\xEF\xBB\xBF[S]\nk=v\n");
}

// A line ending in CR CR LF: the value reads without the CR, and the text
// written back is the text read, again and again.
TEST(OrvoIniFileTest, LinesEndingInTwoCarriageReturnsWriteBackUnchanged) {
  // Only the CR directly before the LF belongs to the line end; the other stays in the stored
  // line. Values are trimmed, so "C:\x" loses both the blank and that CR, although the line itself
  // keeps them.
  const std::string text = "; a\r\r\n[S]\r\r\nk=v\r\r\nPath=C:\\x \r\r\n";
  TOrvoIniFile ini;
  ini.SetText(text);
  EXPECT_EQ(ini.ReadString("S", "k", ""), "v");
  EXPECT_EQ(ini.ReadString("S", "Path", ""), "C:\\x");
  EXPECT_EQ(ini.ToText(), text);
  TOrvoIniFile again;
  again.SetText(ini.ToText());
  EXPECT_EQ(again.ToText(), text);
  ini.WriteString("S", "k", "w");  // a rewritten key gets a plain line
  EXPECT_EQ(ini.ToText(), "; a\r\r\n[S]\r\r\nk=w\nPath=C:\\x \r\r\n");
}

TEST(OrvoIniFileTest, CopiesKeepTheLineText) {
  TOrvoIniFile from;
  from.SetText("[Foreign]\n; note\nA = 1\n[Image3]\nFile=x.fits\nTag = keep me\n");
  TOrvoIniFile to;
  to.WriteString("Image1", "File", "x.fits");
  // The whole section comes over with its comment and the blanks around "=", under the source's
  // spelling "Foreign" and not the "foreign" asked for.
  to.CopySectionFrom(from, "foreign");
  // The last argument names the target section, so Tag moves from Image3 to Image1 with its line
  // text unchanged. A key or section missing in the source adds nothing, not even an empty header.
  to.CopyKeyFrom(from, "Image3", "TAG", "Image1");
  to.CopyKeyFrom(from, "Image3", "Missing", "Image1");
  to.CopySectionFrom(from, "Missing");
  EXPECT_EQ(to.ToText(), "[Image1]\nFile=x.fits\nTag = keep me\n\n[Foreign]\n; note\nA = 1\n");
  // Without a target the key goes to the section of the same name. It is there already, so its
  // line is replaced and the section still has one key.
  to.CopyKeyFrom(from, "Foreign", "a");  // replaces in place
  EXPECT_EQ(to.ReadString("Foreign", "A", ""), "1");
  EXPECT_EQ(to.ReadSection("Foreign").size(), 1u);
}

}  // namespace
