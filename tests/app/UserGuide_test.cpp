// The user guide as the build leaves it where Help > User guide looks: a PDF
// that the independent tools read, with every chapter the guide promises and
// every picture it names; its Markdown keeps the figures of the two roads in
// one marked block; its renderer refuses a guide whose picture is missing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "OrvoPlatform.h"
#include "PdfTestSupport.h"
#include "TestSupport.h"

namespace {

std::string SourceDir() {
  const char* source = std::getenv("ORVO_SOURCE_DIR");
  return source ? source : ".";
}

QString Markdown() { return QString::fromStdString(ReadWholeFile(SourceDir() + "/docs/UserGuide.md")); }

// One line of text per page, blanks squeezed: what a reader finds in it.
std::string Flat(const std::vector<std::string>& pages) {
  std::string all;
  for (const std::string& page : pages) all += page + "\n";
  return QString::fromStdString(all).simplified().toStdString();
}

TEST(UserGuide, TheBuildLeavesItWhereHelpLooksReadableWithEveryChapterAndPicture) {
  const std::string guide = OrvoUserGuideFile("OrvoRoddier");
  ASSERT_TRUE(std::filesystem::exists(guide)) << guide;
  const TToolResult info = RunTool("pdfinfo " + ShellQuote(guide));
  ASSERT_EQ(info.ExitCode, 0) << info.Output;
  EXPECT_NE(info.Output.find("Page size:       595 x 842 pts (A4)"), std::string::npos) << info.Output;
  const int pages = PdfPageCount(guide);
  EXPECT_GE(pages, 15);
  EXPECT_TRUE(QpdfCheckPasses(guide));

  const std::vector<std::string> texts = PdfPageTexts(guide);
  ASSERT_EQ(static_cast<int>(texts.size()), pages);
  const std::string text = Flat(texts);
  for (const char* topic :
       {"Taking a pair of images", "How far from focus", "How large the disc", "Page 1: the instrument and what it scales",
        "scale -3.1416889 nm", "The pair workflow", "Page 3: the wavefront and its Zernike modes",
        "The two roads and their known biases", "What the reliability line says", "HIGH says that the combined",
        "Multiple INTRA/EXTRA images (multi-frame)", "What the uncertainty covers", "Full-frame field analysis",
        "Chromatic aberration", "What the focus shifts measure", "Multi-plane diffraction", "Outputs",
        "Measurement sets", "Batch jobs for a control application", "--parent-pid=<id>", "Exit code",
        "Environment variables", "RODDIER_SOR_EDGE", "Files the program keeps"})
    EXPECT_NE(text.find(topic), std::string::npos) << topic;
  // Nothing of the Markdown's own marks reaches a page.
  for (const char* mark : {"<!--", "-->", "![", "](pictures/", "| ---", "ROAD FIGURES"})
    EXPECT_EQ(text.find(mark), std::string::npos) << mark;
  // Every page carries its number.
  for (int i = 0; i < pages; ++i)
    EXPECT_NE(texts[i].find(std::to_string(i + 1) + " / " + std::to_string(pages)), std::string::npos) << i + 1;

  // Each picture the guide names is drawn once.
  const QStringList named = [] {
    QStringList out;
    static const QRegularExpression picture(QStringLiteral("!\\[[^\\]]*\\]\\(([^)]+)\\)"));
    for (const QRegularExpressionMatch& m : picture.globalMatch(Markdown())) out << m.captured(1);
    return out;
  }();
  ASSERT_GE(named.size(), 12);
  const TToolResult images = RunTool("pdfimages -list " + ShellQuote(guide));
  ASSERT_EQ(images.ExitCode, 0) << images.Output;
  int drawn = 0;
  for (const QString& line : QString::fromStdString(images.Output).split(QLatin1Char('\n')))
    if (line.contains(QLatin1String(" image "))) ++drawn;
  EXPECT_EQ(drawn, named.size()) << images.Output;
}

TEST(UserGuide, ItsPicturesAreThoseItNamesAndTheRoadFiguresStandInOneMarkedBlock) {
  const QString markdown = Markdown();
  std::set<std::string> named, present;
  static const QRegularExpression picture(QStringLiteral("!\\[[^\\]]+\\]\\(pictures/([^)]+)\\)"));
  for (const QRegularExpressionMatch& m : picture.globalMatch(markdown)) named.insert(m.captured(1).toStdString());
  for (const auto& entry : std::filesystem::directory_iterator(SourceDir() + "/docs/pictures"))
    present.insert(entry.path().filename().string());
  EXPECT_EQ(named, present) << "a picture without a place in the guide, or a place without its picture";

  const qsizetype begin = markdown.indexOf(QLatin1String("<!-- ROAD FIGURES: begin."));
  const qsizetype end = markdown.indexOf(QLatin1String("<!-- ROAD FIGURES: end -->"));
  ASSERT_GE(begin, 0);
  ASSERT_GT(end, begin);
  EXPECT_EQ(markdown.count(QLatin1String("ROAD FIGURES: begin")), 1);
  EXPECT_EQ(markdown.count(QLatin1String("ROAD FIGURES: end")), 1);
  // The measured percentages of the roads stand inside the block only.
  static const QRegularExpression percent(QStringLiteral("[-+]\\d+(\\.\\d+)? %"));
  for (const QRegularExpressionMatch& m : percent.globalMatch(markdown))
    EXPECT_TRUE(m.capturedStart() > begin && m.capturedStart() < end)
        << m.captured(0).toStdString() << " outside the block";
}

TEST(UserGuide, TheRendererRefusesAGuideWhosePictureIsMissing) {
  TTempDir dir;
  WriteWholeFile(dir.File("guide.md"), "# Title\n\n![A picture](pictures/none.png)\n");
  const std::string pdf = dir.File("guide.pdf");
  const TToolResult run = RunTool(ShellQuote(ORVO_GUIDE_TOOL) + " " + ShellQuote(dir.File("guide.md")) + " " +
                                  ShellQuote(pdf));
  EXPECT_EQ(run.ExitCode, 1) << run.Output;
  EXPECT_NE(run.Output.find("cannot read the picture"), std::string::npos) << run.Output;
  EXPECT_FALSE(std::filesystem::exists(pdf));
  EXPECT_FALSE(std::filesystem::exists(pdf + ".part"));
}

}  // namespace
