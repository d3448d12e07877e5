/*
 * Turns a text protocol and the PNG pictures beside it into one PDF. The caller's writer produces
 * the text file, which is read back, split into lines, aligned where it has tabbed tables, reduced
 * to ASCII, wrapped and set in Courier; the pictures follow, two to a page. The page writer keeps
 * the current baseline and page number between calls, so a page must be started before the title
 * or any line. Errors thrown on the way end as a false result with an error text in the two
 * functions that make PDFs. A separate pair of functions creates and removes temporary protocol
 * folders, tied together by a common name prefix.
 */
#include "OrvoProtocolPdf.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "OrvoError.h"
#include "OrvoText.h"
#include "PdfDocument.h"

namespace fs = std::filesystem;

namespace {

// Decodes UTF-8 into code points; an invalid or cut-short sequence gives
// U+FFFD for its first byte and the scan goes on with the next byte.
std::vector<char32_t> DecodeUtf8(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    int len = 0;
    char32_t cp = 0;
    if (b < 0x80) len = 1, cp = b;
    else if ((b & 0xE0) == 0xC0) len = 2, cp = b & 0x1F;
    else if ((b & 0xF0) == 0xE0) len = 3, cp = b & 0x0F;
    else if ((b & 0xF8) == 0xF0) len = 4, cp = b & 0x07;
    // A stray continuation byte or a lead byte of 0xF8 and above leaves len at 0 and fails here.
    // The length test must come before the loop, which reads up to len - 1 bytes ahead.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point allowed for each sequence length, indexed by len. It rejects overlong
    // forms: C0 AF decodes to 0x2F with len 2, which is below 0x80, so both bytes end as U+FFFD.
    // Surrogates and values above 0x10FFFF are refused as well.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

// Gives nullptr for a character without a replacement, which the caller turns into question marks.
// Replacements can be longer than one character, so widths must be measured after the conversion,
// and a tab becomes four blanks, so table cells must be split before it.
const char* AsciiReplacement(char32_t c) {
  switch (c) {
    case 0x0009: return "    ";
    case 0x00B0: return " deg";
    case 0x00B1: return "+/-";
    case 0x00B2: return "^2";
    case 0x00B3: return "^3";
    case 0x00B5: case 0x03BC: return "u";
    case 0x00D7: return "x";
    case 0x00DF: return "ss";
    case 0x00C1: case 0x00C4: return "A";
    case 0x00E1: case 0x00E4: return "a";
    case 0x00C9: case 0x011A: return "E";
    case 0x00E9: case 0x011B: return "e";
    case 0x00CD: return "I";
    case 0x00ED: return "i";
    case 0x00D3: case 0x00D6: return "O";
    case 0x00F3: case 0x00F6: return "o";
    case 0x00DA: case 0x00DC: case 0x016E: return "U";
    case 0x00FA: case 0x00FC: case 0x016F: return "u";
    case 0x00DD: return "Y";
    case 0x00FD: return "y";
    case 0x010C: return "C";
    case 0x010D: return "c";
    case 0x010E: return "D";
    case 0x010F: return "d";
    case 0x0147: return "N";
    case 0x0148: return "n";
    case 0x0158: return "R";
    case 0x0159: return "r";
    case 0x0160: return "S";
    case 0x0161: return "s";
    case 0x0164: return "T";
    case 0x0165: return "t";
    case 0x017D: return "Z";
    case 0x017E: return "z";
    case 0x0394: return "Delta";
    case 0x03B4: return "delta";
    case 0x03BB: return "lambda";
    case 0x03C0: return "pi";
    case 0x03C3: return "sigma";
    case 0x03C6: return "phi";
    case 0x2013: case 0x2014: case 0x2212: return "-";
    case 0x2018: case 0x2019: return "'";
    case 0x201C: case 0x201D: return "\"";
    case 0x2026: return "...";
    case 0x2248: return "~";
    case 0x2264: return "<=";
    case 0x2265: return ">=";
    default: return nullptr;
  }
}

// Trailing blanks and control characters, as the string list's TrimRight.
std::string TrimRight(std::string_view s) {
  std::size_t n = s.size();
  while (n > 0 && static_cast<unsigned char>(s[n - 1]) <= ' ') --n;
  return std::string(s.substr(0, n));
}

// Rgb holds Width * Height * 3 bytes, row after row without padding.
struct TRgbPicture {
  int Width = 0;
  int Height = 0;
  std::string Rgb;
};

// Reads a PNG as 8-bit RGB; an alpha channel is dropped (not composited),
// as the picture is written again without alpha.
TRgbPicture ReadPngPicture(const std::string& fileName) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  // The simplified libpng interface needs a zeroed structure with its version set before the read
  // begins.
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, fileName.c_str()))
    throw EOrvoError(Format("Cannot read the picture \"%s\": %s", fileName, image.message));
  // The format must be chosen before PNG_IMAGE_SIZE, which derives the buffer size from it: four
  // bytes per pixel here, whatever the file itself stores.
  image.format = PNG_FORMAT_RGBA;
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  std::vector<png_byte> rgba(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    throw EOrvoError(Format("Cannot read the picture \"%s\": %s", fileName, msg));
  }
  TRgbPicture pic;
  pic.Width = static_cast<int>(image.width);
  pic.Height = static_cast<int>(image.height);
  pic.Rgb.resize(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    pic.Rgb[3 * i] = static_cast<char>(rgba[4 * i]);
    pic.Rgb[3 * i + 1] = static_cast<char>(rgba[4 * i + 1]);
    pic.Rgb[3 * i + 2] = static_cast<char>(rgba[4 * i + 2]);
  }
  return pic;
}

// The caption of a picture file: its name without extension, after its last "_".
std::string PictureCaption(const std::string& fileName) {
  std::string stem = fs::path(fileName).stem().string();
  // "run_01_PSF.png" gives "PSF"; a name without "_" is used whole.
  const std::size_t u = stem.rfind('_');
  if (u != std::string::npos) stem = stem.substr(u + 1);
  return OrvoPdfAscii(stem);
}

// Positions are in millimetres and grow down the page. A continuation page starts at 15 and takes
// 74 lines, since 15 + 74 * 3.55 = 277.7 still fits above 278; the title uses 12 mm more, so the
// first page takes 70. The page footer stands below them at 289.
constexpr double kLeftMm = 15.0;
constexpr double kLinePitchMm = 3.55;
constexpr double kLastBaselineMm = 278.0;
constexpr std::size_t kLinePiece = 106;
constexpr double kPictureWidthMm = 180.0;
constexpr double kPictureHeightMm = 119.5;

// The pages of one protocol document.
class TProtocolWriter {
 public:
  explicit TProtocolWriter(const std::string& title) : title_(OrvoPdfAscii(title)) {
    doc_.CompressText = true;
    doc_.CompressImages = true;
    doc_.Info.Title = title_;
    doc_.Info.Producer = "OrvoAnalyser";
    doc_.Info.CreationDate = std::time(nullptr);
    courier_ = doc_.AddFont("Courier");
    helveticaBold_ = doc_.AddFont("Helvetica-Bold");
    helvetica_ = doc_.AddFont("Helvetica");
  }

  // Resets the baseline and leaves the small Helvetica font selected, so whoever writes next has
  // to set its own font.
  void StartProtocolPage() {
    doc_.AddPage();
    ++pageCount_;
    doc_.SetFont(helvetica_, 7);
    doc_.SetColor(96, 96, 96);
    doc_.WriteText(kLeftMm, 289, title_ + "  -  page " + IntToStr(pageCount_) + "  -  " +
                                     FormatNowLocal("yyyy\"-\"mm\"-\"dd hh\":\"nn"));
    doc_.SetColor(0, 0, 0);
    y_ = 15;
  }

  void WriteTitle() {
    doc_.SetFont(helveticaBold_, 14);
    y_ += 6;
    doc_.WriteText(kLeftMm, y_, title_);
    y_ += 4;
    y_ += 2;
  }

  void WriteProtocolLine(const std::string& text) {
    // The test comes before the font is chosen because a new page changes the font. An empty line
    // still uses up one line pitch.
    if (y_ + kLinePitchMm > kLastBaselineMm) StartProtocolPage();
    y_ += kLinePitchMm;
    doc_.SetFont(courier_, 8);
    doc_.SetColor(0, 0, 0);
    if (!text.empty()) doc_.WriteText(kLeftMm, y_, text);
  }

  // A long line goes on in pieces of at most 106 characters, broken at a
  // blank (else after a "/", ";" or ","), each continuation indented by two
  // blanks; only a word longer than half a line is cut.
  void WriteLines(const std::vector<std::string>& lines) {
    // Alignment also converts the text to ASCII, so when the limit of 106 is applied one byte is
    // one character of the fixed-width font.
    for (const std::string& line : AlignTabbedTables(lines))
      for (const std::string& piece : WrapProtocolLine(line, kLinePiece)) WriteProtocolLine(piece);
  }

  void WritePictures(const std::vector<std::string>& files) {
    // Starting at 2 makes the first usable picture open a new page, while a list without usable
    // pictures adds no empty page.
    int slot = 2;
    for (const std::string& file : files) {
      std::error_code ec;
      // A file that is gone is skipped, but one that exists and cannot be read as PNG throws and
      // ends the whole document.
      if (!fs::exists(file, ec)) continue;
      TRgbPicture pic = ReadPngPicture(file);
      if (pic.Width < 2 || pic.Height < 2) continue;
      // Only the pixel bytes are moved out; the width and height of pic are still needed below.
      const int image = doc_.AddImage(pic.Width, pic.Height, std::move(pic.Rgb));
      if (slot > 1) {
        StartProtocolPage();
        slot = 0;
      }
      double w = kPictureWidthMm;
      // The picture fills the width unless that makes it too high. At 1200 x 600 pixels it is 180
      // x 90 mm; at 1000 x 1000 the height of 180 is cut to 119.5, the width follows, and the
      // picture moves 30.25 mm to the right to stay centred.
      double h = kPictureWidthMm * pic.Height / pic.Width;
      if (h > kPictureHeightMm) {
        h = kPictureHeightMm;
        w = kPictureHeightMm * pic.Width / pic.Height;
      }
      // Slot 0 has its caption at 19 and its picture ends at 141.5 at the latest; slot 1 has them
      // at 148.5 and 271, clear of the footer.
      const double captionY = (kPictureHeightMm + 10) * slot + 19;
      doc_.SetFont(helveticaBold_, 9);
      doc_.SetColor(0, 0, 0);
      doc_.WriteText(kLeftMm, captionY, PictureCaption(file));
      doc_.DrawImage(kLeftMm + (kPictureWidthMm - w) / 2, captionY + 3 + h, w, h, image);
      ++slot;
    }
  }

  void Save(const std::string& fileName) {
    // Made absolute so that a bare file name has a parent folder too.
    const fs::path target = fs::absolute(fs::path(fileName));
    std::error_code ec;
    // A folder that cannot be made shows as the file's own creation error.
    if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
    doc_.SaveToFile(fileName);
  }

 private:
  TPdfDocument doc_;
  std::string title_;
  int courier_ = -1, helveticaBold_ = -1, helvetica_ = -1;
  int pageCount_ = 0;
  // Baseline of the last line written, not of the next one.
  double y_ = 15;
};

std::string TempFolderWithDelimiter() {
  std::string t = fs::temp_directory_path().string();
  if (t.empty() || t.back() != '/') t += '/';
  return t;
}

// Used both to name a temporary folder and to recognise it before removal, so the two must keep
// sharing it.
const char kTempPrefix[] = "OrvoProtocol-";

}  // namespace

std::vector<std::string> WrapProtocolLine(const std::string& line, std::size_t limit) {
  // The lower bound guarantees that the loop below ends: each pass takes more than limit / 2
  // characters and puts back at most limit / 4 + 2 as indent. At 8 that is at least 5 taken and at
  // most 4 put back.
  limit = std::max<std::size_t>(limit, 8);
  std::vector<std::string> out;
  std::string rest = line;
  // A continuation is indented two blanks more than its line.
  std::size_t lead = 0;
  while (lead < line.size() && line[lead] == ' ') ++lead;
  // A line indented by 4 continues at 6. With a limit of 106 the indent stops growing at 28, which
  // leaves room for text on deeply indented lines.
  const std::string indent(std::min(lead, limit / 4) + 2, ' ');
  while (rest.size() > limit) {
    // The search starts at index limit itself, valid because rest is longer than that; a blank
    // there gives a piece of exactly limit characters.
    std::size_t cut = std::string::npos;
    // The last blank within the limit, not in the first half.
    for (std::size_t i = limit; i > limit / 2; --i)
      if (rest[i] == ' ') {
        cut = i;
        break;
      }
    // cut ends this piece and next starts the following one. They move apart over a run of blanks,
    // so the blanks at the break appear in neither piece.
    std::size_t next = cut;
    if (cut != std::string::npos) {
      while (next < rest.size() && rest[next] == ' ') ++next;
      while (cut > 0 && rest[cut - 1] == ' ') --cut;
    } else {
      // Looks at the character before i so that the separator stays at the end of this piece.
      // Nothing is dropped here, hence cut and next are equal.
      for (std::size_t i = limit; i > limit / 2; --i)
        if (rest[i - 1] == '/' || rest[i - 1] == ';' || rest[i - 1] == ',') {
          cut = next = i;
          break;
        }
      if (cut == std::string::npos) cut = next = limit;
    }
    out.push_back(rest.substr(0, cut));
    rest = indent + rest.substr(next);
  }
  out.push_back(rest);
  return out;
}

// Returns one line for each input line, in the same order, as ASCII without trailing blanks. A
// single line with tabs between lines without them is no table; its inner tabs become four blanks
// each.
std::vector<std::string> AlignTabbedTables(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  out.reserve(lines.size());
  std::size_t i = 0;
  while (i < lines.size()) {
    const bool tableStarts = lines[i].find('\t') != std::string::npos && i + 1 < lines.size() &&
                             lines[i + 1].find('\t') != std::string::npos;
    if (!tableStarts) {
      out.push_back(OrvoPdfAscii(TrimRight(lines[i])));
      ++i;
      continue;
    }
    // A run of two or more lines with tabs is one table: every column as
    // wide as its widest cell plus two blanks.
    std::size_t end = i;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::size_t> widths;
    for (; end < lines.size() && lines[end].find('\t') != std::string::npos; ++end) {
      std::vector<std::string> cells;
      std::size_t start = 0;
      // Trailing tabs go with the blanks, so rows of one table may have different numbers of
      // cells; widths grows to the longest row.
      const std::string line = TrimRight(lines[end]);
      while (true) {
        const std::size_t tab = line.find('\t', start);
        // Converted before it is measured: a Greek lambda is two bytes in UTF-8 but six characters
        // as "lambda".
        cells.push_back(OrvoPdfAscii(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start)));
        if (tab == std::string::npos) break;
        start = tab + 1;
      }
      if (widths.size() < cells.size()) widths.resize(cells.size(), 0);
      for (std::size_t c = 0; c < cells.size(); ++c) widths[c] = std::max(widths[c], cells[c].size());
      rows.push_back(std::move(cells));
    }
    for (const auto& cells : rows) {
      std::string text;
      for (std::size_t c = 0; c < cells.size(); ++c) {
        text += cells[c];
        // For the rows "a", "1" and "bbb", "22" the first column is 3 wide, so "a" gets 3 - 1 + 2
        // = 4 blanks and both second cells start at index 5. The last cell needs no padding.
        if (c + 1 < cells.size()) text += std::string(widths[c] - cells[c].size() + 2, ' ');
      }
      out.push_back(TrimRight(text));
    }
    i = end;
  }
  return out;
}

// The result holds only characters 32 to 126, so converting it again changes nothing. Control
// characters other than the tab become "?", which is why line ends have to be removed beforehand.
std::string OrvoPdfAscii(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : DecodeUtf8(text)) {
    if (c >= 32 && c <= 126) {
      out += static_cast<char>(c);
    } else if (const char* r = AsciiReplacement(c)) {
      out += r;
    } else {
      // Outside the basic plane a letter is two UTF-16 units: two "?".
      out += c > 0xFFFF ? "??" : "?";
    }
  }
  return out;
}

// Collects the PNG files in the folder of baseFileName whose names start with its stem and "_":
// for "run.txt" that includes "run_PSF.png". A folder that cannot be listed gives an empty list,
// not an error.
void OrvoProtocolPictures(const std::string& baseFileName, std::chrono::system_clock::time_point since,
                          std::vector<std::string>& pictures) {
  pictures.clear();
  const fs::path base = fs::absolute(fs::path(baseFileName));
  const std::string folder = base.parent_path().string();
  const std::string prefix = base.stem().string() + "_";
  // A time at or before the epoch switches the age filter off.
  const bool all = since.time_since_epoch().count() <= 0;
  // Two seconds of tolerance keep a fresh picture whose file time was rounded down below the start
  // time.
  const auto earliest = since - std::chrono::seconds(2);
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test comes first so that size() - 4 cannot wrap around and the prefix and
    // extension cannot overlap. Both comparisons are case-sensitive.
    if (name.size() < prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".png") != 0)
      continue;
    struct stat st;
    if (stat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (!all) {
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      if (modified < earliest) continue;
    }
    found.push_back(it->path().string());
  }
  // Directory order is unspecified, and this order decides the order of the pictures in the PDF.
  std::stable_sort(found.begin(), found.end(),
                   [](const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); });
  pictures = std::move(found);
}

// A null lines gives a document with only the title and the pictures. Saving comes last, so a
// failure while the pages are built is reported before the target file is written.
bool OrvoProtocolPdfFromFiles(const std::string& pdfFileName, const std::string& title,
                              const std::vector<std::string>* lines, const std::vector<std::string>& pictureFiles,
                              std::string& errorText) {
  errorText.clear();
  try {
    TProtocolWriter w(title);
    w.StartProtocolPage();
    w.WriteTitle();
    if (lines) w.WriteLines(*lines);
    w.WritePictures(pictureFiles);
    w.Save(pdfFileName);
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
  } catch (...) {
    errorText = "Unknown error while writing the protocol PDF.";
  }
  return false;
}

// Swaps the extension of fileName for .txt and .pdf. The writer must create the text file under
// the name it is given, and its pictures are looked for beside it. The text file stays in place
// when the PDF step fails.
bool OrvoSaveProtocolPdf(const std::string& fileName, const std::string& title, const TProtocolTextWriter& writer,
                         std::string& message, std::string& errorText) {
  message.clear();
  errorText.clear();
  try {
    const std::string textFile = fs::path(fileName).replace_extension(".txt").string();
    const std::string pdfFile = fs::path(fileName).replace_extension(".pdf").string();
    // Taken before the writer runs, so that its pictures pass the age filter and those of an
    // earlier run with the same name drop out.
    const auto started = std::chrono::system_clock::now();
    writer(textFile);
    std::ifstream in(textFile, std::ios::binary);
    if (!in) throw EOrvoError(Format("Unable to open file \"%s\"", textFile));
    std::ostringstream text;
    text << in.rdbuf();
    const std::vector<std::string> lines = SplitLines(text.str());
    std::vector<std::string> pictures;
    OrvoProtocolPictures(textFile, started, pictures);
    if (!OrvoProtocolPdfFromFiles(pdfFile, title, &lines, pictures, errorText)) return false;
    message = textFile + " + " + fs::path(pdfFile).filename().string() + " (+ pictures)";
    return true;
  } catch (const std::exception& e) {
    errorText = e.what();
  } catch (...) {
    errorText = "Unknown error while saving the protocol.";
  }
  return false;
}

// The caller owns the folder and hands the returned path, with its trailing "/", to
// OrvoRemoveTempDir when done.
std::string OrvoTempProtocolDir() {
  // Exclusive creation with a random tail: another user cannot guess the
  // name and plant a folder or a link there first.
  std::string templ = TempFolderWithDelimiter() + kTempPrefix + IntToStr(static_cast<long long>(getpid())) + "-" +
                      FormatNowLocal("hhnnsszzz") + "-XXXXXX";
  // mkdtemp replaces the six X in place, so they must stay at the end of a writable string;
  // afterwards templ holds the real name.
  if (!mkdtemp(templ.data()))
    throw EOrvoError(Format("Cannot create the temporary protocol folder: %s", std::strerror(errno)));
  return templ + "/";
}

// Deletes only a folder that carries the protocol prefix and lies directly in the system's
// temporary folder; any other path is left alone without a message.
void OrvoRemoveTempDir(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return;
  fs::path dir(folder);
  // With a trailing "/" the last path component is empty, and the prefix test below would refuse
  // the folder.
  if (!dir.has_filename()) dir = dir.parent_path();  // drop the trailing delimiter
  const std::string name = dir.filename().string();
  std::error_code ec;
  if (name.compare(0, sizeof(kTempPrefix) - 1, kTempPrefix) != 0 || name.find("..") != std::string::npos) return;
  // Both sides are resolved before they are compared, so a temporary folder reached through a link
  // still matches.
  const fs::path temp = fs::weakly_canonical(fs::path(TempFolderWithDelimiter()), ec);
  if (ec || fs::weakly_canonical(dir.parent_path(), ec) != temp || ec) return;
  // Only a real folder, never a link that points somewhere else.
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return;
  // Not recursive: links are removed themselves, not their targets, and subfolders are kept. If
  // one is left, the final remove fails on the non-empty folder and the error is ignored.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!fs::is_directory(it->symlink_status(e2))) fs::remove(it->path(), e2);
  }
  fs::remove(dir, ec);
}
