/*
 * Exercises the protocol PDF export from the outside: each export test writes a real file into a
 * temporary folder and then reads it back. ReadPages turns the finished PDF into placed texts and
 * pictures by walking the page tree, inflating each page's content stream and matching its drawing
 * operators, so the tests can compare positions in millimetres instead of raw bytes. External PDF
 * tools give a second opinion on structure, metadata and pixels. The remaining tests cover
 * character folding, the choice of pictures by name and age, error reporting, and the creation and
 * removal of temporary folders.
 */
#include "OrvoProtocolPdf.h"

#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "OrvoText.h"
#include "PdfTestSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// One "BT /Fn size Tf x y Td (text) Tj ET" of a page, position in mm from the top.
struct TPlacedText {
  int Font = 0;
  double Size = 0;
  double XMm = 0;
  double YMm = 0;
  std::string Text;
};
// BottomMm is the distance from the top of the page down to the picture's lower edge, because PDF
// places an image by its lower left corner. The top edge is therefore BottomMm - HMm.
struct TPlacedImage {
  double WMm = 0, HMm = 0, XMm = 0, BottomMm = 0;
};
struct TPageContent {
  std::vector<TPlacedText> Texts;
  std::vector<TPlacedImage> Images;
};

double PtToMm(double pt) { return pt * 25.4 / 72.0; }

// Unpacks one zlib stream of unknown length through a fixed buffer. The zero-initialised z_stream
// matters: null allocator pointers make zlib use its own, and inflateInit reads them.
std::string Inflate(const std::string& data) {
  z_stream z{};
  inflateInit(&z);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[65536];
  int rc;
  // Each round appends just the bytes produced, which is the buffer size minus what is left in
  // avail_out. The loop ends on the first code other than Z_OK. Truncated input ends it with an
  // error code rather than looping, and the check after inflateEnd then reports it.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof(buf) - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Undoes PDF string escaping by dropping each backslash and keeping the character after it, so
// "\(" becomes "(" and "\\" becomes one backslash. Octal or letter escapes such as "\n" are not
// decoded; "\n" would come back as a plain "n".
std::string Unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Pages in order with their decoded content (page dictionaries name their
// content object; the page tree gives the order).
std::vector<TPageContent> ReadPages(const std::string& pdf) {
  TPdfSkeleton sk = CheckPdfStructure(pdf);
  std::vector<TPageContent> pages;
  std::smatch m;
  // PDF object numbers start at 1 but the vector starts at 0, so index 1 is object 2, which is
  // taken to be the page tree. The same shift explains the "- 1" in the lookups below.
  const std::string& tree = sk.Objects.at(1);
  std::regex kid("(\\d+) 0 R");
  // Every "n 0 R" in the tree object counts as a page. This holds as long as the tree has no
  // references besides its kids; another one would be read as a page and fail the /Contents check.
  for (auto it = std::sregex_iterator(tree.begin(), tree.end(), kid); it != std::sregex_iterator(); ++it) {
    const std::string& page = sk.Objects.at(std::stoi((*it)[1]) - 1);
    EXPECT_TRUE(std::regex_search(page, m, std::regex("/Contents (\\d+) 0 R")));
    const std::string& body = sk.Objects.at(std::stoi(m[1]) - 1);
    EXPECT_NE(body.find("/Filter /FlateDecode"), std::string::npos);
    const std::string content = Inflate(PdfStreamData(body));
    TPageContent pc;
    // Group 5 accepts an escaped character or anything except a backslash or closing parenthesis,
    // so an escaped ")" does not end the string early.
    std::regex text("BT /F(\\d) ([-0-9.]+) Tf ([-0-9.]+) ([-0-9.]+) Td \\(((?:[^\\\\)]|\\\\.)*)\\) Tj ET");
    std::regex image("q ([-0-9.]+) 0 0 ([-0-9.]+) ([-0-9.]+) ([-0-9.]+) cm /I\\d+ Do Q");
    // A whole line must match one of the two forms; colours, rules and the like fall through
    // silently. If the writer changes how it formats text or pictures, the tests see missing items
    // rather than a parse error.
    for (const std::string& line : SplitLines(content)) {
      if (std::regex_match(line, m, text)) {
        // PDF measures y upwards from the bottom of an 842 point page, so it is flipped before
        // conversion. A baseline 21 mm from the top is 59.53 points down and appears in the file
        // as y = 782.47.
        pc.Texts.push_back({std::stoi(m[1]), std::stod(m[2]), PtToMm(std::stod(m[3])),
                            PtToMm(842 - std::stod(m[4])), Unescape(m[5])});
      } else if (std::regex_match(line, m, image)) {
        pc.Images.push_back({PtToMm(std::stod(m[1])), PtToMm(std::stod(m[2])), PtToMm(std::stod(m[3])),
                             PtToMm(842 - std::stod(m[4]))});
      }
    }
    pages.push_back(pc);
  }
  return pages;
}

// The Courier (protocol) lines of a page; fonts: F1 Courier, F2 Helvetica-Bold, F3 Helvetica.
std::vector<TPlacedText> ProtocolLines(const TPageContent& page) {
  std::vector<TPlacedText> lines;
  for (const TPlacedText& t : page.Texts)
    if (t.Font == 1) lines.push_back(t);
  return lines;
}

// Writes a gradient picture whose red grows with x and green with y while blue stays 128, so a
// swapped, flipped or shifted pixel can be told apart by its value. The ASSERT returns from this
// helper alone; the calling test carries on.
void WritePng(const std::string& path, int w, int h, bool alpha = false) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = w;
  image.height = h;
  image.format = alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB;
  const int ch = alpha ? 4 : 3;
  std::vector<png_byte> px(static_cast<std::size_t>(w) * h * ch);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      png_byte* p = &px[(static_cast<std::size_t>(y) * w + x) * ch];
      // The max keeps a picture one pixel wide or high from dividing by zero. The last column and
      // row reach exactly 255.
      p[0] = static_cast<png_byte>(255 * x / std::max(1, w - 1));
      p[1] = static_cast<png_byte>(255 * y / std::max(1, h - 1));
      p[2] = 128;
      // Nearly transparent on purpose: blending with any background would change the colours
      // strongly, so unchanged values prove that the alpha channel was simply dropped.
      if (alpha) p[3] = 10;
    }
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, px.data(), 0, nullptr)) << image.message;
}

// Backdates a file, using the file system's own clock because its epoch may differ from that of
// system_clock.
void SetAge(const std::string& path, int secondsAgo) {
  const auto t = fs::file_time_type::clock::now() - std::chrono::seconds(secondsAgo);
  fs::last_write_time(path, t);
}

// Each row folds one group of UTF-8 characters to the ASCII that Courier can print. One input
// character may grow to several, such as the degree sign to " deg", so folding has to precede any
// measuring of line length.
TEST(OrvoProtocolPdf, AsciiFolding) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xCE\xBB = 550 nm \xC2\xB1 2", "lambda = 550 nm +/- 2"},
      {"\tx", "    x"},
      {"\xC2\xB0\xC2\xB2\xC2\xB3\xC2\xB5\xCE\xBC\xC3\x97\xC3\x9F", " deg^2^3uuxss"},
      {"\xC3\x84\xC3\xA4\xC3\x96\xC3\xB6\xC3\x9C\xC3\xBC\xC5\xAE\xC5\xAF", "AaOoUuUu"},
      {"\xC4\x8C\xC4\x8D\xC5\x98\xC5\x99\xC5\xA0\xC5\xA1\xC5\xBD\xC5\xBE\xC3\x9D\xC3\xBD", "CcRrSsZzYy"},
      {"\xCE\x94\xCE\xB4\xCF\x80\xCF\x83\xCF\x86", "Deltadeltapisigmaphi"},
      {"\xE2\x80\x93\xE2\x80\x94\xE2\x88\x92\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9C\xE2\x80\x9D", "---''\"\""},
      {"\xE2\x80\xA6\xE2\x89\x88\xE2\x89\xA4\xE2\x89\xA5", "...~<=>="},
      {"\xD0\x96 \xE4\xB8\xAD", "? ?"},           // Cyrillic, CJK
      {"\xF0\x9F\x98\x80", "??"},                  // emoji: two UTF-16 units
      {"a\rb\n\x7F", "a?b??"},                     // other control characters
      {"\xFF(x)\\", "?(x)\\"},                     // invalid byte; no PDF escaping here
  };
  for (const auto& c : cases) EXPECT_EQ(OrvoPdfAscii(c.in), c.out) << c.in;
}

// Checks wrapping, pagination and exact placement together. The input has 145 lines; the first
// needs three printed lines, which gives the 147 that are spread over the pages.
TEST(OrvoProtocolPdf, LongLinesAndPages) {
  TTempDir dir;
  std::vector<std::string> lines;
  std::string longLine;
  for (int i = 0; i < 250; ++i) longLine += static_cast<char>('a' + i % 26);
  lines.push_back(longLine + "   ");  // trailing blanks go
  lines.push_back("\xCE\xBB and \xC2\xB1 (in parentheses)");
  lines.push_back("\tindented");
  lines.push_back("");
  for (int i = 4; i < 145; ++i) lines.push_back("line " + std::to_string(i));
  std::string error;
  const std::string file = dir.File("sub/folder/protocol.pdf");  // folders are created
  ASSERT_TRUE(OrvoProtocolPdfFromFiles(file, "Test \xCE\xBB protocol", &lines, {}, error)) << error;
  EXPECT_TRUE(error.empty());
  std::string out;
  EXPECT_TRUE(QpdfCheckPasses(file, &out)) << out;

  const std::vector<TPageContent> pages = ReadPages(ReadWholeFile(file));
  // 147 printed lines (the long one takes three): 70 + 74 + 3.
  ASSERT_EQ(pages.size(), 3u);
  const auto p1 = ProtocolLines(pages[0]), p2 = ProtocolLines(pages[1]), p3 = ProtocolLines(pages[2]);
  // The empty line takes its pitch but writes nothing.
  EXPECT_EQ(p1.size(), 69u);
  EXPECT_EQ(p2.size(), 74u);
  EXPECT_EQ(p3.size(), 3u);
  // The first piece fills all 106 columns. Continuations lose two columns to the indent and carry
  // 104 characters, so 250 splits into 106 + 104 + 40 and the last piece is 42 long with its
  // indent.
  EXPECT_EQ(p1[0].Text, longLine.substr(0, 106));
  EXPECT_EQ(p1[1].Text, "  " + longLine.substr(106, 104));
  EXPECT_EQ(p1[2].Text, "  " + longLine.substr(210));
  EXPECT_EQ(p1[2].Text.size(), 42u);
  EXPECT_EQ(p1[3].Text, "lambda and +/- (in parentheses)");
  EXPECT_EQ(p1[4].Text, "    indented");
  // Baselines start at 30.55 mm under the title and advance by 3.55 mm.
  EXPECT_NEAR(p1[0].YMm, 30.55, 1e-3);
  EXPECT_NEAR(p1[4].YMm, 30.55 + 4 * 3.55, 1e-3);
  EXPECT_NEAR(p1[5].YMm, 30.55 + 6 * 3.55, 1e-3);  // after the empty line
  // The 70th line sits at 30.55 + 69 * 3.55 = 275.5. Later pages have no title and start at 18.55,
  // so their 74th line lands at 18.55 + 73 * 3.55 = 277.7.
  EXPECT_NEAR(p1.back().YMm, 275.5, 1e-3);
  EXPECT_NEAR(p2.front().YMm, 18.55, 1e-3);
  EXPECT_NEAR(p2.back().YMm, 277.7, 1e-3);
  for (const auto& t : p1) {
    EXPECT_NEAR(t.XMm, 15, 1e-3);
    EXPECT_EQ(t.Size, 8);
  }
  // Title (Helvetica-Bold 14 at y 21) on page 1 only; a grey footer on every page.
  int titles = 0;
  for (std::size_t p = 0; p < pages.size(); ++p) {
    bool footer = false;
    for (const auto& t : pages[p].Texts) {
      if (t.Font == 2 && t.Size == 14) {
        ++titles;
        EXPECT_EQ(t.Text, "Test lambda protocol");
        EXPECT_NEAR(t.YMm, 21, 1e-3);
      }
      if (t.Font == 3 && t.Size == 7) {
        footer = true;
        EXPECT_NEAR(t.YMm, 289, 1e-3);
        // The time of printing varies from run to run, so its shape is matched and not its value.
        // The page number is the 1-based p + 1.
        EXPECT_TRUE(std::regex_match(t.Text, std::regex("Test lambda protocol  -  page " + std::to_string(p + 1) +
                                                        "  -  \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d")))
            << t.Text;
      }
    }
    EXPECT_TRUE(footer) << p;
  }
  EXPECT_EQ(titles, 1);

  // The title and the program name must also arrive in the document information, which ReadPages
  // does not look at.
  const TToolResult info = RunTool("pdfinfo " + ShellQuote(file));
  EXPECT_NE(info.Output.find("Test lambda protocol"), std::string::npos) << info.Output;
  EXPECT_NE(info.Output.find("OrvoAnalyser"), std::string::npos) << info.Output;
  std::vector<std::string> texts = PdfPageTexts(file);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_NE(texts[0].find("lambda and +/- (in parentheses)"), std::string::npos);
}

// Uses lines that are too long in three different ways: prose, a row of numbers, and a path with
// no blanks. Tab-separated rows follow, which have to be aligned as a group because a column's
// width depends on its widest cell.
TEST(OrvoProtocolPdf, LinesBreakBetweenWordsAndTablesLineUp) {
  TTempDir dir;
  std::vector<std::string> lines;
  std::string numbers;
  for (int i = 0; i < 60; ++i) numbers += FormatFixed(i * 1.125, 3) + " ";
  lines.push_back("Removed modes: tilt False, defocus False, coma True, astigmatism True, spherical True; "
                  "autocollimation False; rotate EXTRA 180 True; defocus sign 1");
  lines.push_back(numbers);
  std::string path = "/data";
  for (int i = 0; i < 12; ++i) path += "/folder_" + std::to_string(10 + i);
  path += "/intra.fits";
  lines.push_back("INTRA: " + path);
  lines.push_back("ZERNIKE COEFFICIENTS [nm]");
  lines.push_back("Use\tn\tm\tName\tValue");
  lines.push_back("False\t1\t-1\tTilt Y\t12.345678");
  lines.push_back("True\t4\t0\tSpherical aberration\t-3.500000");
  lines.push_back("after the table");
  std::string error;
  const std::string file = dir.File("words.pdf");
  ASSERT_TRUE(OrvoProtocolPdfFromFiles(file, "Words", &lines, {}, error)) << error;
  const auto printed = ProtocolLines(ReadPages(ReadWholeFile(file))[0]);

  // Every word and number of the first two lines comes out whole, in order.
  auto words = [](const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
  };
  std::vector<std::string> got;
  std::size_t k = 0;
  // Collects the words of the first two input lines, however many printed lines they take. The
  // loop leaves k at the first line of the wrapped path, and the later indices count from there.
  for (; k < printed.size() && !StartsText("INTRA", printed[k].Text); ++k) {
    EXPECT_LE(printed[k].Text.size(), 106u) << printed[k].Text;
    for (const std::string& w : words(printed[k].Text)) got.push_back(w);
  }
  std::vector<std::string> want = words(lines[0]);
  for (const std::string& w : words(numbers)) want.push_back(w);
  EXPECT_EQ(got, want);
  EXPECT_EQ(printed[1].Text.substr(0, 2), "  ");
  // A path without blanks breaks after a "/".
  ASSERT_LT(k + 1, printed.size());
  EXPECT_TRUE(EndsText("/", printed[k].Text)) << printed[k].Text;
  // Taking off the two-column indent and joining the pieces must give back the path exactly, so
  // the break may neither lose nor add a character.
  EXPECT_EQ(printed[k].Text + printed[k + 1].Text.substr(2), "INTRA: " + path);
  // The tab-separated rows in columns: each column starts at the same place.
  const std::size_t header = k + 3;
  ASSERT_LT(header + 2, printed.size());
  // A column is as wide as its longest cell plus two blanks. "False" has 5 characters, so the
  // second column starts at 7; "-1" makes the third one 4 wide; "Spherical aberration" has 20, so
  // the values start 22 after the name.
  EXPECT_EQ(printed[header].Text, "Use    n  m   Name                  Value");
  EXPECT_EQ(printed[header + 1].Text, "False  1  -1  Tilt Y                12.345678");
  EXPECT_EQ(printed[header + 2].Text, "True   4  0   Spherical aberration  -3.500000");
  EXPECT_EQ(printed[header + 3].Text, "after the table");

  EXPECT_EQ(WrapProtocolLine("short", 106), std::vector<std::string>{"short"});
  // "aaaa bbbb" takes 9 of the 10 columns and the next word would make it 14, so the break falls
  // at the blank, which is dropped.
  EXPECT_EQ(WrapProtocolLine("aaaa bbbb cccc", 10), (std::vector<std::string>{"aaaa bbbb", "  cccc"}));
}

// Pins the capacity of the first page without any wrapping: row 69 is the last one on it and row
// 70 opens the second page.
TEST(OrvoProtocolPdf, HundredLinesSplitSeventyThirty) {
  TTempDir dir;
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) lines.push_back("row " + std::to_string(i));
  std::string error;
  ASSERT_TRUE(OrvoProtocolPdfFromFiles(dir.File("p.pdf"), "T", &lines, {}, error)) << error;
  const auto pages = ReadPages(ReadWholeFile(dir.File("p.pdf")));
  ASSERT_EQ(pages.size(), 2u);
  const auto p1 = ProtocolLines(pages[0]), p2 = ProtocolLines(pages[1]);
  ASSERT_EQ(p1.size(), 70u);
  ASSERT_EQ(p2.size(), 30u);
  EXPECT_EQ(p2.front().Text, "row 70");
  EXPECT_NEAR(p2.front().YMm, 18.55, 1e-3);
  // No lines at all: one page with the title.
  ASSERT_TRUE(OrvoProtocolPdfFromFiles(dir.File("empty.pdf"), "T", nullptr, {}, error)) << error;
  EXPECT_EQ(PdfPageCount(dir.File("empty.pdf")), 1);
}

// Each picture is scaled to fit a box 180 mm wide and 119.5 mm high, keeping its proportions, with
// two boxes to a page. The list also holds a file that does not exist and one that is too narrow;
// both are passed over without an error and without leaving a gap in the layout.
TEST(OrvoProtocolPdf, PicturesTwoToAPage) {
  TTempDir dir;
  WritePng(dir.File("run_wide.png"), 1000, 400);
  WritePng(dir.File("run_tall.png"), 400, 1000, true);
  WritePng(dir.File("wavefront.png"), 30, 30);
  WritePng(dir.File("run_tiny.png"), 1, 5);  // skipped: narrower than 2 pixels
  const std::vector<std::string> pictures = {dir.File("run_wide.png"), dir.File("missing_x.png"),
                                             dir.File("run_tall.png"), dir.File("run_tiny.png"),
                                             dir.File("wavefront.png")};
  const std::vector<std::string> lines = {"one line"};
  std::string error;
  const std::string file = dir.File("pics.pdf");
  ASSERT_TRUE(OrvoProtocolPdfFromFiles(file, "Pictures", &lines, pictures, error)) << error;
  std::string out;
  EXPECT_TRUE(QpdfCheckPasses(file, &out)) << out;

  const auto pages = ReadPages(ReadWholeFile(file));
  ASSERT_EQ(pages.size(), 3u);  // the first picture starts a page although the text left room
  EXPECT_TRUE(pages[0].Images.empty());
  ASSERT_EQ(pages[1].Images.size(), 2u);
  ASSERT_EQ(pages[2].Images.size(), 1u);
  const TPlacedImage& wide = pages[1].Images[0];
  // Width is the limit here: 180 mm across gives 180 * 400 / 1000 = 72 mm in height. The top edge
  // lies 3 mm below the caption's baseline at 19 mm.
  EXPECT_NEAR(wide.WMm, 180, 1e-3);
  EXPECT_NEAR(wide.HMm, 72, 1e-3);
  EXPECT_NEAR(wide.XMm, 15, 1e-3);
  EXPECT_NEAR(wide.BottomMm, 19 + 3 + 72, 1e-3);
  const TPlacedImage& tall = pages[1].Images[1];
  // Height is the limit here: 119.5 * 400 / 1000 = 47.8 mm wide, centred in the box at 15 + (180 -
  // 47.8) / 2 = 81.1 mm.
  EXPECT_NEAR(tall.WMm, 47.8, 1e-3);
  EXPECT_NEAR(tall.HMm, 119.5, 1e-3);
  EXPECT_NEAR(tall.XMm, 81.1, 1e-3);
  EXPECT_NEAR(tall.BottomMm, 148.5 + 3 + 119.5, 1e-3);
  const TPlacedImage& square = pages[2].Images[0];
  // Small pictures are enlarged as well: 30 by 30 pixels still fill the full height of the box.
  EXPECT_NEAR(square.WMm, 119.5, 1e-3);
  EXPECT_NEAR(square.BottomMm, 19 + 3 + 119.5, 1e-3);

  std::vector<std::string> captions;
  std::vector<double> captionY;
  for (int p = 1; p <= 2; ++p)
    for (const auto& t : pages[p].Texts)
      if (t.Font == 2 && t.Size == 9) {
        captions.push_back(t.Text);
        captionY.push_back(t.YMm);
      }
  // The caption comes from the file name without its folder, extension and "run_" prefix; a name
  // without that prefix is used whole.
  EXPECT_EQ(captions, (std::vector<std::string>{"wide", "tall", "wavefront"}));
  ASSERT_EQ(captionY.size(), 3u);
  EXPECT_NEAR(captionY[0], 19, 1e-3);
  EXPECT_NEAR(captionY[1], 148.5, 1e-3);
  EXPECT_NEAR(captionY[2], 19, 1e-3);

  // Independent check of the pictures: pixel sizes, RGB, 8 bits, Flate.
  const TToolResult list = RunTool("pdfimages -list " + ShellQuote(file));
  ASSERT_EQ(list.ExitCode, 0) << list.Output;
  const std::vector<std::string> rows = SplitLines(list.Output);
  ASSERT_EQ(rows.size(), 5u) << list.Output;  // two header lines and three images
  // The captures are page, width and height. The fixed part demands three RGB components of 8
  // bits, and "image" as encoding rules out JPEG.
  const std::regex row("\\s*(\\d+)\\s+\\d+\\s+image\\s+(\\d+)\\s+(\\d+)\\s+rgb\\s+3\\s+8\\s+image.*");
  std::smatch m;
  const int sizes[3][2] = {{1000, 400}, {400, 1000}, {30, 30}};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::regex_match(rows[2 + i], m, row)) << rows[2 + i];
    EXPECT_EQ(std::stoi(m[1]), i < 2 ? 2 : 3);
    EXPECT_EQ(std::stoi(m[2]), sizes[i][0]);
    EXPECT_EQ(std::stoi(m[3]), sizes[i][1]);
  }
  // The picture's pixels arrive unchanged (alpha dropped, not composited).
  const TToolResult extract = RunTool("cd " + ShellQuote(dir.Path()) + " && pdfimages -f 2 -l 2 pics.pdf img");
  ASSERT_EQ(extract.ExitCode, 0) << extract.Output;
  const std::string ppm = ReadWholeFile(dir.File("img-001.ppm"));
  const std::string head = "P6\n400 1000\n255\n";
  ASSERT_EQ(ppm.compare(0, head.size(), head), 0);
  const unsigned char* px = reinterpret_cast<const unsigned char*>(ppm.data() + head.size());
  // The bottom right pixel (399, 999) holds both gradient maxima, so it also shows that rows and
  // columns were neither cut nor mirrored.
  EXPECT_EQ(px[(999 * 400 + 399) * 3 + 0], 255);
  EXPECT_EQ(px[(999 * 400 + 399) * 3 + 1], 255);
  EXPECT_EQ(px[(999 * 400 + 399) * 3 + 2], 128);
}

// Failures come back as false plus a text in error. An unreadable picture is such a failure,
// unlike a missing one, and must not leave a partial PDF behind.
TEST(OrvoProtocolPdf, FailuresGiveFalseAndTheMessage) {
  TTempDir dir;
  // A plain file stands where a folder would be needed, so creating the folder below it has to
  // fail whatever the user's rights are.
  WriteWholeFile(dir.File("blocker"), "x");
  std::string error;
  EXPECT_FALSE(OrvoProtocolPdfFromFiles(dir.File("blocker/sub/p.pdf"), "T", nullptr, {}, error));
  EXPECT_NE(error.find("Unable to create file"), std::string::npos) << error;
  WriteWholeFile(dir.File("run_bad.png"), "not a png");
  EXPECT_FALSE(OrvoProtocolPdfFromFiles(dir.File("p.pdf"), "T", nullptr, {dir.File("run_bad.png")}, error));
  EXPECT_NE(error.find("run_bad.png"), std::string::npos) << error;
  EXPECT_FALSE(fs::exists(dir.File("p.pdf")));
}

// Pictures belong to an export when they are regular files named base name, underscore, anything,
// ".png", and are not older than the start time. The suffix is compared with its case, so
// run_x.PNG is left out.
TEST(OrvoProtocolPdf, PicturesOfThisExportOnly) {
  TTempDir dir;
  for (const char* name : {"run_B.png", "run_a.png", "run_c.png", "run_old.png", "run_.png", "other_x.png",
                           "run.png", "run_x.PNG", "run_y.png.txt"})
    WriteWholeFile(dir.File(name), "x");
  fs::create_directory(dir.File("run_dir.png"));
  SetAge(dir.File("run_old.png"), 3);
  // One second before the start still counts while three seconds do not, which leaves some slack
  // for file systems with coarse time stamps.
  SetAge(dir.File("run_c.png"), 1);
  std::vector<std::string> got = {"stale"};
  OrvoProtocolPictures(dir.File("run.txt"), std::chrono::system_clock::now(), got);
  // The order ignores case: run_a comes before run_B, though a plain byte comparison would put "B"
  // first. The earlier content of the vector is gone.
  EXPECT_EQ(got, (std::vector<std::string>{dir.File("run_.png"), dir.File("run_a.png"), dir.File("run_B.png"),
                                           dir.File("run_c.png")}));
  OrvoProtocolPictures(dir.File("run.txt"), std::chrono::system_clock::time_point{}, got);
  EXPECT_EQ(got.size(), 5u);  // run_old.png too
  // A relative base name is taken in the current folder.
  const fs::path cwd = fs::current_path();
  // The current folder belongs to the whole process, so it is restored before any assertion can
  // leave the test early.
  fs::current_path(dir.Path());
  OrvoProtocolPictures("run.txt", std::chrono::system_clock::time_point{}, got);
  fs::current_path(cwd);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(fs::path(got[0]), fs::path(dir.File("run_.png")));
}

TEST(OrvoProtocolPdf, SaveTextAndPdf) {
  TTempDir dir;
  WritePng(dir.File("export_old.png"), 4, 4);
  SetAge(dir.File("export_old.png"), 10);
  std::string message, error;
  const bool ok = OrvoSaveProtocolPdf(
      dir.File("export.dat"), "Save test",
      [&](const std::string& textFile) {
        WriteWholeFile(textFile, "first\r\nsecond \xC2\xB5m\n");
        WritePng(dir.File("export_map.png"), 8, 6);
      },
      message, error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(message, dir.File("export.txt") + " + export.pdf (+ pictures)");
  const auto pages = ReadPages(ReadWholeFile(dir.File("export.pdf")));
  ASSERT_EQ(pages.size(), 2u);  // text page and one picture page (the old picture is left out)
  const auto lines = ProtocolLines(pages[0]);
  // The line end "\r\n" counts as one break and the final newline adds no empty line.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].Text, "second um");
  EXPECT_EQ(pages[1].Images.size(), 1u);

  // An exception from the writer does not escape; its text becomes the error, and the message of
  // the earlier success is cleared.
  EXPECT_FALSE(OrvoSaveProtocolPdf(
      dir.File("x"), "T", [](const std::string&) { throw std::runtime_error("writer failed"); }, message, error));
  EXPECT_EQ(error, "writer failed");
  EXPECT_TRUE(message.empty());
}

// Removal deletes files for good, so most of this test is about what must survive: subfolders,
// folders with other names, and folders in other places.
TEST(OrvoProtocolPdf, TemporaryFolders) {
  const std::string a = OrvoTempProtocolDir();
  const std::string b = OrvoTempProtocolDir();
  EXPECT_NE(a, b);
  for (const std::string& d : {a, b}) {
    ASSERT_EQ(d.back(), '/');
    EXPECT_TRUE(fs::is_directory(d));
    // The path ends in "/", so the first parent_path strips just the slash and the second one
    // gives the containing folder.
    EXPECT_EQ(fs::path(d).parent_path().parent_path(), fs::temp_directory_path());
    EXPECT_TRUE(std::regex_match(fs::path(d).parent_path().filename().string(),
                                 std::regex("OrvoProtocol-\\d+-\\d{9}-.{6}")))
        << d;
    struct stat st;
    ASSERT_EQ(stat(d.c_str(), &st), 0);
    // Owner access alone, because the temporary folder is shared with other users.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  WriteWholeFile(a + "one.png", "1");
  WriteWholeFile(a + "two.txt", "2");
  OrvoRemoveTempDir(a);
  EXPECT_FALSE(fs::exists(a));
  // A subfolder stays, and so does its folder (failure ignored).
  fs::create_directory(b + "keep");
  // Plain files go even when the folder itself cannot, since deletion works file by file and does
  // not descend.
  WriteWholeFile(b + "f", "x");
  OrvoRemoveTempDir(b);
  EXPECT_TRUE(fs::exists(b + "keep"));
  EXPECT_FALSE(fs::exists(b + "f"));
  fs::remove_all(b);

  // Folders it did not make are left alone.
  TTempDir other;
  WriteWholeFile(other.File("precious"), "x");
  OrvoRemoveTempDir(other.Path());
  EXPECT_TRUE(fs::exists(other.File("precious")));
  // The name fits the pattern but the place does not, so a check of the name alone would delete
  // this one.
  const std::string nested = other.File("OrvoProtocol-1-000000000-abcdef/");
  fs::create_directory(nested);
  WriteWholeFile(nested + "precious", "x");
  OrvoRemoveTempDir(nested);  // not directly under the temporary folder
  EXPECT_TRUE(fs::exists(nested + "precious"));
  // The text starts like a folder of the right kind in the right place, but the ".." leads
  // elsewhere. Comparing just the beginning of the string would accept it.
  const std::string sneaky = fs::temp_directory_path().string() + "/OrvoProtocol-x/../" +
                             fs::path(other.Path()).parent_path().filename().string() + "/";
  OrvoRemoveTempDir(sneaky);
  EXPECT_TRUE(fs::exists(other.File("precious")));
  // Nothing is asserted for these two; the test passes if they return without throwing.
  OrvoRemoveTempDir("OrvoProtocol-relative/");
  OrvoRemoveTempDir("");
}

}  // namespace
