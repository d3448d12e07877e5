#pragma once
// A small PDF document on top of the report writer's object and xref code:
// A4 portrait pages measured in millimetres from the top left corner, the
// standard Type 1 fonts, text and RGB pictures, Flate compression through
// zlib and the document information dictionary. It stands for the PDF
// document writer of the Pascal class library that the protocol PDF was
// written against; the program keeps one PDF writer.
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

struct TPdfDocumentInfo {
  std::string Title;     // ASCII
  std::string Producer;  // ASCII
  std::time_t CreationDate = 0;
};

class TPdfDocument {
 public:
  // A4 in points, as the report uses it.
  static constexpr double kPageWidthPt = 595.0;
  static constexpr double kPageHeightPt = 842.0;

  bool CompressText = true;
  bool CompressImages = true;
  TPdfDocumentInfo Info;

  // One of the standard fonts ("Courier", "Helvetica", "Helvetica-Bold", ...);
  // returns its number.
  int AddFont(const std::string& standardName);
  // Adds a page, which becomes the current page; returns its index.
  int AddPage();
  int PageCount() const { return static_cast<int>(pages_.size()); }

  // Font, size and fill colour for the texts that follow on the current page.
  void SetFont(int font, double sizePt);
  void SetColor(std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  // Text (ASCII) with its baseline starting at X mm from the left and Y mm
  // from the top of the current page.
  void WriteText(double xMm, double yMm, std::string_view text);

  // An 8-bit RGB picture (rows top to bottom, 3 bytes a pixel); returns its number.
  int AddImage(int width, int height, std::string rgb);
  // Draws a picture with its lower left corner at X mm from the left and
  // BottomMm from the top, scaled to W x H mm.
  void DrawImage(double xMm, double bottomMm, double wMm, double hMm, int image);

  // The whole file; SaveToFile replaces an existing file (raises EOrvoError).
  std::string SaveToBytes() const;
  void SaveToFile(const std::string& fileName) const;

  static double MmToPt(double mm) { return mm * 72.0 / 25.4; }

 private:
  struct TImage {
    int Width = 0;
    int Height = 0;
    std::string Rgb;
  };
  struct TPage {
    std::string Content;
    std::vector<int> Images;  // pictures drawn on the page
    int Font = -1;  // of the last SetFont
    double FontSize = 0;
  };
  TPage& Current();

  std::vector<std::string> fonts_;
  std::vector<TImage> images_;
  std::vector<TPage> pages_;
};
