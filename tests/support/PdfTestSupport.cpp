/*
 * Looks at a PDF in two independent ways. CheckPdfStructure follows the raw bytes from startxref
 * to the xref table, then to the objects, the trailer and the stream lengths, and hands the pieces
 * back for further checks. The other PDF helpers that take a path quote it with ShellQuote, run a
 * command line tool through RunTool and judge its exit code and output.
 */
#include "PdfTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>

TToolResult RunTool(const std::string& commandLine) {
  TToolResult r;
  // popen delivers stdout alone, so stderr is merged into it here. When no pipe can be opened, the
  // result keeps its exit code of -1.
  std::FILE* p = popen((commandLine + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) r.Output.append(buf, n);
  int status = pclose(p);
  // A tool ended by a signal has no exit code and yields -1; a command the shell cannot find
  // yields 127.
  r.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string ShellQuote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') q += "'\\''";
    else q += c;
  }
  return q + "'";
}

namespace {

std::size_t ParseSize(const std::string& s, std::size_t pos) {
  // Reading stops at the first non-digit, and base 10 keeps leading zeros from meaning octal:
  // "0000000017 00000 n" gives 17.
  return static_cast<std::size_t>(std::strtoull(s.c_str() + pos, nullptr, 10));
}

}  // namespace

TPdfSkeleton CheckPdfStructure(const std::string& pdf) {
  TPdfSkeleton sk;
  EXPECT_EQ(pdf.substr(0, 15), std::string("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n", 15));
  const std::size_t sx = pdf.rfind("startxref\n");
  if (sx == std::string::npos) {
    ADD_FAILURE() << "no startxref";
    return sk;
  }
  sk.XrefOffset = ParseSize(pdf, sx + 10);
  EXPECT_EQ(pdf.compare(sk.XrefOffset, 5, "xref\n"), 0) << "startxref does not point at xref";
  EXPECT_TRUE(pdf.size() >= 6 && pdf.compare(pdf.size() - 6, 6, "%%EOF\n") == 0);

  std::size_t pos = sk.XrefOffset + 5;
  EXPECT_EQ(pdf.compare(pos, 2, "0 "), 0);
  // The count includes the free entry 0, so "0 6" means objects 1 to 5.
  const std::size_t count = ParseSize(pdf, pos + 2);
  pos = pdf.find('\n', pos) + 1;
  EXPECT_EQ(pdf.substr(pos, 20), std::string("0000000000 65535 f\r\n"));
  pos += 20;
  for (std::size_t i = 1; i < count; ++i) {
    const std::string entry = pdf.substr(pos, 20);
    EXPECT_EQ(entry.size(), 20u);
    EXPECT_EQ(entry.substr(10), " 00000 n\r\n") << "entry " << i;
    const std::size_t off = ParseSize(entry, 0);
    sk.Offsets.push_back(off);
    const std::string head = std::to_string(i) + " 0 obj\n";
    EXPECT_EQ(pdf.compare(off, head.size(), head), 0) << "object " << i << " not at its offset";
    const std::size_t end = pdf.find("\nendobj\n", off);
    // An object without an end marker is stored as an empty string, so that Objects[i] remains
    // object i + 1.
    sk.Objects.push_back(end == std::string::npos ? std::string()
                                                  : pdf.substr(off + head.size(), end - off - head.size()));
    pos += 20;
  }
  EXPECT_EQ(pdf.compare(pos, 8, "trailer\n"), 0);
  const std::size_t tEnd = pdf.find(">>\nstartxref", pos);
  if (tEnd != std::string::npos) sk.Trailer = pdf.substr(pos + 8, tEnd + 2 - pos - 8);
  // The space after the number keeps /Size 1 from matching /Size 12.
  EXPECT_NE(sk.Trailer.find("/Size " + std::to_string(count) + " "), std::string::npos) << sk.Trailer;

  for (std::size_t i = 0; i < sk.Objects.size(); ++i) {
    const std::string& body = sk.Objects[i];
    const std::size_t st = body.find(">>\nstream\n");
    if (st == std::string::npos) continue;
    const std::size_t lp = body.find("/Length ");
    if (lp == std::string::npos) {
      ADD_FAILURE() << "object " << i + 1 << ": stream without /Length";
      continue;
    }
    const std::size_t length = ParseSize(body, lp + 8);
    const std::size_t dataStart = st + 10;
    EXPECT_GE(body.size(), dataStart + length + 10);
    // Comparing up to the end of the body catches a /Length that is too small as well as one that
    // is too large.
    EXPECT_EQ(body.compare(dataStart + length, std::string::npos, "\nendstream"), 0)
        << "object " << i + 1 << ": /Length " << length << " is not the stream size";
  }
  return sk;
}

std::string PdfStreamData(const std::string& objectBody) {
  const std::size_t st = objectBody.find(">>\nstream\n");
  const std::size_t en = objectBody.rfind("\nendstream");
  // Equality is allowed: with an empty stream the end marker starts exactly at st + 10.
  if (st == std::string::npos || en == std::string::npos || en < st + 10) return std::string();
  return objectBody.substr(st + 10, en - st - 10);
}

std::vector<std::string> PdfPageTexts(const std::string& path) {
  TToolResult r = RunTool("pdftotext -layout " + ShellQuote(path) + " -");
  EXPECT_EQ(r.ExitCode, 0) << r.Output;
  std::vector<std::string> pages;
  std::string cur;
  for (char c : r.Output) {
    if (c == '\f') {
      pages.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  // pdftotext ends a page with a form feed, so normally nothing is left over here.
  if (!cur.empty()) pages.push_back(cur);
  return pages;
}

int PdfPageCount(const std::string& path) {
  TToolResult r = RunTool("pdfinfo " + ShellQuote(path));
  if (r.ExitCode != 0) return -1;
  const std::size_t p = r.Output.find("Pages:");
  if (p == std::string::npos) return -1;
  return std::atoi(r.Output.c_str() + p + 6);
}

bool QpdfCheckPasses(const std::string& path, std::string* output) {
  TToolResult r = RunTool("qpdf --check " + ShellQuote(path));
  if (output) *output = r.Output;
  // The exit code alone is not relied on; the success message must be there and no warning may
  // appear.
  return r.ExitCode == 0 && r.Output.find("No syntax or stream encoding errors found") != std::string::npos &&
         r.Output.find("WARNING") == std::string::npos;
}
