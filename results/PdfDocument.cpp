/*
 * Gathers fonts, pictures and pages in three vectors and turns them into a PDF file only when
 * SaveToBytes runs. The drawing methods append PDF operators to the content text of the last page,
 * so AddPage has to come first, and SetFont has to be called on each page before WriteText. The
 * numbers handed out by AddFont and AddImage count from 0, while the names in the content count
 * from 1 (/F1, /I1); SaveToBytes writes resource dictionaries with the same names. Saving changes
 * nothing in the document.
 */
#include "PdfDocument.h"

#include <zlib.h>

#include "OrvoError.h"
#include "OrvoText.h"
#include "ReportPdfWriter.h"

namespace {

std::string Deflate(const std::string& data) {
  // compressBound gives the largest size the result can have. compress2 then replaces size with
  // the bytes really used, and the resize below cuts the rest off.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_BEST_COMPRESSION) != Z_OK)
    throw EOrvoError("Cannot compress the PDF stream.");
  out.resize(size);
  return out;
}

// A stream object, Flate-compressed when asked.
TPdfStream StreamObject(const std::string& data, std::string extra, bool compress) {
  // MakePdfStreamObject counts the bytes it is given, so the data is compressed first and /Length
  // holds the compressed size. The extra text starts with a blank because it is appended directly
  // to that number.
  if (!compress) return MakePdfStreamObject(data, extra);
  return MakePdfStreamObject(Deflate(data), extra + " /Filter /FlateDecode");
}

// Dividing by 255.0 keeps the fraction: 128 gives 0.5020, 255 gives 1.0000.
std::string ColorComponent(std::uint8_t c) { return PdfNumber(c / 255.0); }

}  // namespace

int TPdfDocument::AddFont(const std::string& standardName) {
  fonts_.push_back(standardName);
  return static_cast<int>(fonts_.size()) - 1;
}

int TPdfDocument::AddPage() {
  pages_.emplace_back();
  return static_cast<int>(pages_.size()) - 1;
}

// The reference points into pages_, so it must not be kept across an AddPage, which may move the
// pages.
TPdfDocument::TPage& TPdfDocument::Current() {
  if (pages_.empty()) throw EOrvoError("The PDF document has no page.");
  return pages_.back();
}

void TPdfDocument::SetFont(int font, double sizePt) {
  if (font < 0 || font >= static_cast<int>(fonts_.size())) throw EOrvoError("Invalid PDF font.");
  TPage& p = Current();
  // Nothing is written to the page here; WriteText puts font and size into each text block. Both
  // belong to the page, and a new page starts again at -1, no font.
  p.Font = font;
  p.FontSize = sizePt;
}

// Unlike the font, the colour goes into the content at once. It holds for what is appended after
// it on this page; the next page starts with black.
void TPdfDocument::SetColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  AppendPdfLine(Current().Content,
                ColorComponent(red) + " " + ColorComponent(green) + " " + ColorComponent(blue) + " rg");
}

// PDF measures y upwards from the bottom edge, so the distance from the top is subtracted from the
// page height: 20 mm is 56.69 pt and gives y = 785.31.
void TPdfDocument::WriteText(double xMm, double yMm, std::string_view text) {
  TPage& p = Current();
  if (p.Font < 0) throw EOrvoError("No PDF font selected.");
  // PdfEscapeText leaves ASCII as it is and escapes the string delimiters.
  AppendPdfLine(p.Content, "BT /F" + IntToStr(p.Font + 1) + " " + PdfNumber(p.FontSize) + " Tf " +
                               PdfNumber(MmToPt(xMm)) + " " + PdfNumber(kPageHeightPt - MmToPt(yMm)) + " Td (" +
                               PdfEscapeText(text) + ") Tj ET");
}

int TPdfDocument::AddImage(int width, int height, std::string rgb) {
  // The factors are widened before they are multiplied, so a large picture is not computed in int.
  // SaveToBytes relies on this check, as it writes the width and height beside the bytes without
  // comparing them.
  if (width <= 0 || height <= 0 ||
      rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    throw EOrvoError("Invalid PDF image.");
  images_.push_back(TImage{width, height, std::move(rgb)});
  return static_cast<int>(images_.size()) - 1;
}

void TPdfDocument::DrawImage(double xMm, double bottomMm, double wMm, double hMm, int image) {
  if (image < 0 || image >= static_cast<int>(images_.size())) throw EOrvoError("Invalid PDF image.");
  TPage& p = Current();
  // PDF paints a picture into a unit square, so the matrix holds its width, height and lower left
  // corner in points. The q and Q pair keeps the scaling from reaching later texts.
  AppendPdfLine(p.Content, "q " + PdfNumber(MmToPt(wMm)) + " 0 0 " + PdfNumber(MmToPt(hMm)) + " " +
                               PdfNumber(MmToPt(xMm)) + " " + PdfNumber(kPageHeightPt - MmToPt(bottomMm)) +
                               " cm /I" + IntToStr(image + 1) + " Do Q");
  // A picture drawn twice on a page is listed once, as its name may appear only once in the page's
  // resource dictionary.
  bool listed = false;
  for (int i : p.Images) listed = listed || i == image;
  if (!listed) p.Images.push_back(image);
}

std::string TPdfDocument::SaveToBytes() const {
  // Objects: 1 catalog, 2 page tree, 3 information, then the fonts, the
  // images and every page followed by its content.
  const int firstFont = 4;
  // Object numbers are worked out before the objects exist, so the AddPdfObject calls below must
  // keep exactly this order. With 2 fonts and 3 pictures, the pictures start at 6 and the pages at
  // 9; page 0 is object 9 with content 10, page 1 is 11 with content 12.
  const int firstImage = firstFont + static_cast<int>(fonts_.size());
  const int firstPage = firstImage + static_cast<int>(images_.size());
  auto pageObject = [&](int page) { return firstPage + 2 * page; };

  TStreamArray objects;
  AddPdfObject(objects, PdfTextStream("<< /Type /Catalog /Pages 2 0 R >>"));
  std::string kids;
  for (int p = 0; p < PageCount(); ++p) kids += IntToStr(pageObject(p)) + " 0 R ";
  AddPdfObject(objects,
               PdfTextStream("<< /Type /Pages /Kids [" + kids + "] /Count " + IntToStr(PageCount()) + " >>"));
  // Title and producer are escaped so that a parenthesis in them cannot end the PDF string early.
  // In the date pattern mm is the month and nn the minutes.
  AddPdfObject(objects, PdfTextStream("<< /Title (" + PdfEscapeText(Info.Title) + ") /Producer (" +
                                      PdfEscapeText(Info.Producer) + ") /CreationDate (D:" +
                                      FormatDateTime("yyyymmddhhnnss", Info.CreationDate) + ") >>"));
  for (const std::string& f : fonts_)
    AddPdfObject(objects, PdfTextStream("<< /Type /Font /Subtype /Type1 /BaseFont /" + f +
                                        " /Encoding /WinAnsiEncoding >>"));
  for (const TImage& im : images_)
    AddPdfObject(objects, StreamObject(im.Rgb,
                                       " /Type /XObject /Subtype /Image /Width " + IntToStr(im.Width) +
                                           " /Height " + IntToStr(im.Height) +
                                           " /ColorSpace /DeviceRGB /BitsPerComponent 8",
                                       CompressImages));

  std::string fontResources;
  // Each page lists all the fonts, but only the pictures drawn on it.
  for (std::size_t f = 0; f < fonts_.size(); ++f)
    fontResources += " /F" + IntToStr(static_cast<long long>(f + 1)) + " " +
                     IntToStr(firstFont + static_cast<long long>(f)) + " 0 R";
  for (int p = 0; p < PageCount(); ++p) {
    const TPage& page = pages_[p];
    std::string resources = "/Font <<" + fontResources + " >>";
    if (!page.Images.empty()) {
      resources += " /XObject <<";
      for (int i : page.Images) resources += " /I" + IntToStr(i + 1) + " " + IntToStr(firstImage + i) + " 0 R";
      resources += " >>";
    }
    AddPdfObject(objects, PdfTextStream("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + PdfNumber(kPageWidthPt) +
                                        " " + PdfNumber(kPageHeightPt) + "] /Resources << " + resources +
                                        " >> /Contents " + IntToStr(pageObject(p) + 1) + " 0 R >>"));
    // This has to follow its page object directly, because /Contents above refers to the page's
    // number plus one.
    AddPdfObject(objects, StreamObject(page.Content, "", CompressText));
  }
  // 1 and 3 are the fixed numbers of the catalog and the information dictionary added first.
  return PdfFileBytes(objects, 1, " /Info 3 0 R");
}

// The bytes are complete before the file is touched, so an error while building them leaves an
// existing file as it was.
void TPdfDocument::SaveToFile(const std::string& fileName) const {
  WritePdfBytesToFile(fileName, SaveToBytes());
}
