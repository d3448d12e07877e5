/*
 * Provides the lowest layer of PDF output: numbers and texts become content operators, objects
 * become a complete file, and the file goes to disk through a temporary one. Drawn and measured
 * texts both pass through PdfEscapeText, so a width from PdfTextWidth belongs to the characters
 * really shown. An object's number is its position in the array plus one; references between
 * objects rely on that, so the order of the array must not change once numbers have been used.
 */
#include "ReportPdfWriter.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "OrvoError.h"
#include "OrvoPlatform.h"
#include "OrvoText.h"

std::string PdfNumber(double value) {
  // NaN and infinity have no PDF notation and would make the content unreadable, so they are
  // written as zero.
  if (!std::isfinite(value)) return "0.0000";
  return FormatFloat("0.0000", value);
}

namespace {

struct TFoldedLetter {
  const char* utf8;
  char ascii;
};

// Accented letters of the Czech and Slovak alphabets; everything else outside
// ASCII shows as "?" in the standard fonts.
constexpr TFoldedLetter kFoldedLetters[] = {
    {"\xC3\xA1", 'a'}, {"\xC4\x8D", 'c'}, {"\xC4\x8F", 'd'}, {"\xC3\xA9", 'e'}, {"\xC4\x9B", 'e'},
    {"\xC3\xAD", 'i'}, {"\xC5\x88", 'n'}, {"\xC3\xB3", 'o'}, {"\xC5\x99", 'r'}, {"\xC5\xA1", 's'},
    {"\xC5\xA5", 't'}, {"\xC3\xBA", 'u'}, {"\xC5\xAF", 'u'}, {"\xC3\xBD", 'y'}, {"\xC5\xBE", 'z'},
    {"\xC3\x81", 'A'}, {"\xC4\x8C", 'C'}, {"\xC4\x8E", 'D'}, {"\xC3\x89", 'E'}, {"\xC4\x9A", 'E'},
    {"\xC3\x8D", 'I'}, {"\xC5\x87", 'N'}, {"\xC3\x93", 'O'}, {"\xC5\x98", 'R'}, {"\xC5\xA0", 'S'},
    {"\xC5\xA4", 'T'}, {"\xC3\x9A", 'U'}, {"\xC5\xAE", 'U'}, {"\xC3\x9D", 'Y'}, {"\xC5\xBD", 'Z'},
};

}  // namespace

// Letters from the table lose their accents first, then each remaining character outside ASCII
// becomes one "?", and the string delimiters get a backslash. "Š(λ)" becomes "S\(?\)".
std::string PdfEscapeText(std::string_view text) {
  std::string folded(text);
  for (const TFoldedLetter& f : kFoldedLetters) folded = StringReplaceAll(folded, f.utf8, std::string(1, f.ascii));

  std::string out;
  out.reserve(folded.size() + 8);
  std::size_t i = 0;
  while (i < folded.size()) {
    const unsigned char b = static_cast<unsigned char>(folded[i]);
    if (b < 0x80) {
      if (b == '(' || b == ')' || b == '\\') out += '\\';
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    out += '?';
    // The lead byte tells how many bytes the character has, so a three-byte character gives one
    // "?" and not three. A stray continuation byte counts as one. With a truncated last character
    // i passes the end, which the loop condition allows for.
    if ((b & 0xE0) == 0xC0) i += 2;
    else if ((b & 0xF0) == 0xE0) i += 3;
    else if ((b & 0xF8) == 0xF0) i += 4;
    else i += 1;
  }
  return out;
}

// The newline separates the operators; without it the last word of one line would merge with the
// first of the next.
void AppendPdfLine(std::string& content, std::string_view line) {
  content.append(line);
  content += '\n';
}

// Sets fill and stroke to black and the line to solid. The line width is not reset, so callers
// that change it have to restore it.
void ResetPdfGraphics(std::string& content) { AppendPdfLine(content, "0 0 0 rg 0 0 0 RG [] 0 d"); }

// The fonts are known here only by name: the page's resources must define F1 as the regular and F2
// as the bold font. x and y are points from the lower left corner, with y at the baseline.
void AddPdfText(std::string& content, std::string_view text, bool bold, double x, double y, double size) {
  AppendPdfLine(content, std::string("BT /") + (bold ? "F2" : "F1") + " " + PdfNumber(size) + " Tf " + PdfNumber(x) +
                             " " + PdfNumber(y) + " Td (" + PdfEscapeText(text) + ") Tj ET");
}

namespace {

// Advance widths of the printable ASCII characters (32 .. 126) in 1/1000 of
// the size: the standard metrics of Helvetica and Helvetica-Bold.
constexpr short kHelvetica[95] = {
    278, 278, 355, 556, 556, 889, 667, 222, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556, 1015, 667, 667, 722, 722, 667, 611, 778,
    722, 278, 500, 667, 556, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278,
    278, 278, 469, 556, 222, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};
// Both tables are indexed by the character code minus 32, so their order must follow ASCII. "A"
// (65) is entry 33: 667 in the regular font and 722 in the bold one.
constexpr short kHelveticaBold[95] = {
    278, 333, 474, 556, 556, 889, 722, 278, 333, 333, 389, 584, 278, 333, 278, 278, 556, 556, 556, 556,
    556, 556, 556, 556, 556, 556, 333, 333, 584, 584, 584, 611, 975, 722, 722, 722, 722, 667, 611, 778,
    722, 278, 556, 722, 611, 833, 722, 778, 667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 333,
    278, 333, 584, 556, 278, 556, 611, 556, 611, 556, 333, 611, 611, 278, 278, 556, 278, 889, 611, 611,
    611, 611, 389, 556, 333, 611, 556, 778, 556, 556, 500, 389, 280, 389, 584};

}  // namespace

// Adds up the advance widths in 1/1000 of the font size; kerning is not applied. "AB" in regular
// at 10 pt is (667 + 667) * 10 / 1000 = 13.34 pt.
double PdfTextWidth(std::string_view text, bool bold, double size) {
  const std::string shown = PdfEscapeText(text);
  const short* widths = bold ? kHelveticaBold : kHelvetica;
  double units = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(shown[i]);
    if (c == '\\' && i + 1 < shown.size()) c = static_cast<unsigned char>(shown[++i]);  // an escape shows one character
    // Control characters have no table entry and count as wide as a digit.
    units += c >= 32 && c <= 126 ? widths[c - 32] : 556;
  }
  return units * size / 1000.0;
}

void AddPdfTextFitted(std::string& content, std::string_view text, bool bold, double x, double y, double size,
                      double maxWidth) {
  const double full = PdfTextWidth(text, bold, size);
  // The second condition takes care of empty text, whose width of 0 must not become a divisor
  // below.
  if (full <= maxWidth || full <= 0) {
    AddPdfText(content, text, bold, x, y, size);
    return;
  }
  const double smallest = 0.7 * size;
  // Width grows in proportion to size, so this size fits exactly. Text of size 8 and width 120
  // fits into 100 at 6.67, above the limit of 5.6; a limit of 60 would need 4.0, so the text is
  // shortened instead.
  const double fitted = size * maxWidth / full;
  if (fitted >= smallest) {
    AddPdfText(content, text, bold, x, y, fitted);
    return;
  }
  std::string cut(text);
  // The dots are measured together with the text, at the size they are drawn in. The loop also
  // ends when nothing is left, so a very narrow space still gets the dots alone.
  while (!cut.empty() && PdfTextWidth(cut + "...", bold, smallest) > maxWidth) {
    cut.pop_back();
    // Never leave half of a UTF-8 letter behind.
    while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
    if (!cut.empty() && static_cast<unsigned char>(cut.back()) >= 0xC0) cut.pop_back();
  }
  AddPdfText(content, cut + "...", bold, x, y, smallest);
}

TPdfStream PdfTextStream(std::string_view text) { return TPdfStream(text); }

// Returns the object's number in the file, which is 1 for the first. Callers that compute numbers
// beforehand depend on this counting.
int AddPdfObject(TStreamArray& objects, TPdfStream stream) {
  objects.push_back(std::move(stream));
  return static_cast<int>(objects.size());
}

// /Length covers the data alone, not the newline added before endstream. Extra is appended as it
// is and has to bring its own leading blank.
TPdfStream MakePdfStreamObject(std::string_view data, std::string_view extra) {
  TPdfStream s = "<< /Length " + IntToStr(static_cast<long long>(data.size()));
  s.append(extra);
  s += " >>\nstream\n";
  s.append(data);
  s += "\nendstream";
  return s;
}

std::string PdfFileBytes(const TStreamArray& objects, int root, std::string_view trailerExtra) {
  std::size_t total = 0;
  for (const TPdfStream& o : objects) total += o.size() + 32;
  std::string out;
  out.reserve(total + 64 + 20 * (objects.size() + 1));
  // The second line is a comment with four bytes above 127, the usual sign that tells other
  // programs to treat the file as binary.
  out += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";

  std::vector<std::size_t> offsets;
  offsets.reserve(objects.size());
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // The offset is taken just before the object's header is appended, because the table must
    // point at the object number. The file header has 15 bytes, so object 1 starts at 15.
    offsets.push_back(out.size());
    out += IntToStr(static_cast<long long>(i + 1)) + " 0 obj\n";
    out += objects[i];
    out += "\nendobj\n";
  }

  const std::size_t xrefStart = out.size();
  // One more than the number of objects, because the table also has an entry for the unused object
  // 0.
  const std::string count = IntToStr(static_cast<long long>(objects.size() + 1));
  out += "xref\n0 " + count + "\n";
  out += "0000000000 65535 f\r\n";
  for (std::size_t offset : offsets) {
    std::string digits = IntToStr(static_cast<long long>(offset));
    // Readers find an entry by its position, so each must be exactly 20 bytes long, line end
    // included. Offset 15 is padded to ten digits and becomes "0000000015 00000 n".
    out += std::string(digits.size() < 10 ? 10 - digits.size() : 0, '0') + digits + " 00000 n\r\n";
  }
  out += "trailer\n<< /Size " + count + " /Root " + IntToStr(root) + " 0 R";
  // Goes inside the trailer dictionary after /Root, so it needs a leading blank, as in " /Info 3 0
  // R".
  out.append(trailerExtra);
  out += " >>\nstartxref\n" + IntToStr(static_cast<long long>(xrefStart)) + "\n%%EOF\n";
  return out;
}

void WritePdfBytesToFile(const std::string& fileName, const std::string& bytes) {
  // The bytes go to a second file beside the target, so a failed write does not damage an existing
  // PDF.
  const std::string temp = fileName + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) throw EOrvoError(Format("Unable to create file \"%s\": %s", fileName, std::strerror(errno)));
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // Saved at once, since fclose may change errno.
  const int writeErrno = errno;
  // fclose writes out what is still buffered, so a full disk may show up only here. Its result
  // therefore counts as much as that of fwrite.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) {
    std::remove(temp.c_str());
    throw EOrvoError(Format("Stream write error: %s", std::strerror(written ? errno : writeErrno)));
  }
  std::string error;
  // Reached only after a complete write and close, so the target is never replaced by a partial
  // file.
  if (!OrvoCommitFile(temp, fileName, error))
    throw EOrvoError(Format("Unable to create file \"%s\": %s", fileName, error));
}

void WritePdfFile(const std::string& fileName, const TStreamArray& objects, int root,
                  std::string_view trailerExtra) {
  WritePdfBytesToFile(fileName, PdfFileBytes(objects, root, trailerExtra));
}
