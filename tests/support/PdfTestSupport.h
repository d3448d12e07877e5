#pragma once
// Checks of PDF files shared by the report and protocol tests: the file
// structure by hand, and the independent tools (qpdf, poppler) on the file.
#include <string>
#include <vector>

struct TToolResult {
  int ExitCode = -1;
  std::string Output;  // stdout and stderr together
};

// Runs a shell command line; arguments must already be quoted (ShellQuote).
TToolResult RunTool(const std::string& commandLine);
std::string ShellQuote(const std::string& text);

// Parsed skeleton of a PDF as our writer lays it out.
struct TPdfSkeleton {
  std::vector<std::size_t> Offsets;     // of object i + 1
  std::vector<std::string> Objects;     // body of object i + 1 (between "obj\n" and "\nendobj")
  std::size_t XrefOffset = 0;
  std::string Trailer;                  // "<< ... >>"
};

// Checks (with gtest expectations) the 15-byte header, that every xref entry
// is 20 bytes and points at its "N 0 obj", that startxref points at "xref",
// the /Size, and that each stream's /Length is its exact byte count.
TPdfSkeleton CheckPdfStructure(const std::string& pdf);

// The stream data of an object body ("<< ... >>\nstream\n" data "\nendstream").
std::string PdfStreamData(const std::string& objectBody);

// Text of every page (pdftotext -layout), split at form feeds.
std::vector<std::string> PdfPageTexts(const std::string& path);
// Number of pages per pdfinfo; -1 when it fails.
int PdfPageCount(const std::string& path);
// qpdf --check of the file; true when qpdf reports no errors or warnings.
bool QpdfCheckPasses(const std::string& path, std::string* output = nullptr);
