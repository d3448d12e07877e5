#pragma once
// The small PDF 1.4 writer of the measurement report: number and text
// encodings, content-stream primitives, stream objects and the file with its
// cross-reference table. No PDF library: every object is assembled in memory
// and the file is written in one pass. The protocol PDF builds its document
// layer on the same object and xref code.
#include <string>
#include <string_view>
#include <vector>

// One PDF object's bytes (the memory stream of one object).
using TPdfStream = std::string;
// The object list: object number = index + 1.
using TStreamArray = std::vector<TPdfStream>;

// Fixed point with exactly four decimals and "." whatever the locale:
// 595 -> "595.0000", -3 -> "-3.0000". A non-finite value gives "0.0000" so a
// content stream never holds a token a reader cannot parse.
std::string PdfNumber(double value);

// UTF-8 text reduced to ASCII for the standard Type 1 fonts: the Czech and
// Slovak accented letters become their base letters, every other non-ASCII
// sequence one "?", and "(", ")" and "\" are escaped for a literal string.
std::string PdfEscapeText(std::string_view text);

// Appends Line and one LF.
void AppendPdfLine(std::string& content, std::string_view line);
// Black fill, black stroke, solid lines.
void ResetPdfGraphics(std::string& content);
// One text line: font F1 (Helvetica) or F2 (Helvetica-Bold) of Size points,
// baseline starting at (X, Y) in PDF user space.
void AddPdfText(std::string& content, std::string_view text, bool bold, double x, double y, double size);

// Width in points of the text as AddPdfText shows it (Helvetica or
// Helvetica-Bold of Size points, from the fonts' standard metrics).
double PdfTextWidth(std::string_view text, bool bold, double size);
// AddPdfText that keeps the text within MaxWidth points: the size shrinks
// down to 70 % of Size, and a text still too wide is cut with "...".
void AddPdfTextFitted(std::string& content, std::string_view text, bool bold, double x, double y, double size,
                      double maxWidth);

TPdfStream PdfTextStream(std::string_view text);
// Appends Stream as the next object and returns its object number.
int AddPdfObject(TStreamArray& objects, TPdfStream stream);
// "<< /Length N" + Extra + " >>\nstream\n" + Data + "\nendstream".
TPdfStream MakePdfStreamObject(std::string_view data, std::string_view extra);

// The whole file: header, objects 1..n, xref table with 20-byte entries and
// the trailer; TrailerExtra (may be empty) is inserted after "/Root r 0 R".
std::string PdfFileBytes(const TStreamArray& objects, int root, std::string_view trailerExtra = {});

// Writes PdfFileBytes(Objects, Root) to FileName, replacing an existing file.
// Raises EOrvoError on failure.
void WritePdfFile(const std::string& fileName, const TStreamArray& objects, int root,
                  std::string_view trailerExtra = {});
// Writes finished file bytes: they go to FileName + ".tmp" first and are
// renamed over the target only when complete, so a failed write never leaves
// a truncated PDF or destroys the previous one.
void WritePdfBytesToFile(const std::string& fileName, const std::string& bytes);
