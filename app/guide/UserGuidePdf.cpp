// Renders the user guide, written in Markdown, to the PDF that Help > User
// guide opens: Qt's own Markdown reader and PDF writer, on the offscreen
// platform, so that the build needs no display and no further tool.
//
//   OrvoUserGuidePdf <guide.md> <guide.pdf>
//
// Pictures are read relative to the Markdown file and drawn with their own
// aspect ratio, as wide as the text at most (and never enlarged beyond 1.25
// times their size), no taller than a page; every first-level heading but
// the first starts a new page; no line is kept from wrapping, so nothing
// runs off the page's edge.
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QPageLayout>
#include <QPageSize>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextTable>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// A4 with the 2 cm margins QTextDocument::print gives an unpaginated
// document, in the 96-dpi pixels the document lays out pictures in.
constexpr double kTextWidthPx = (210.0 - 40.0) / 25.4 * 96.0;
constexpr double kTextHeightPx = (297.0 - 40.0) / 25.4 * 96.0;
// Room for a picture's caption line below it on the same page.
constexpr double kPictureHeightPx = kTextHeightPx - 60.0;
// Screenshots are drawn at most this much larger than their own pixels.
constexpr double kMaxEnlargement = 1.25;

bool Fail(const QString& message) {
  std::fprintf(stderr, "OrvoUserGuidePdf: %s\n", message.toLocal8Bit().constData());
  return false;
}

// Loads every picture the document names and gives it its drawn size.
bool PlacePictures(QTextDocument& doc, const QString& folder) {
  struct TPicture {
    int Position, Length;
    QTextImageFormat Format;
  };
  std::vector<TPicture> pictures;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid() && fragment.charFormat().isImageFormat())
        pictures.push_back({fragment.position(), fragment.length(), fragment.charFormat().toImageFormat()});
    }
  bool ok = true;
  for (TPicture& p : pictures) {
    const QString name = p.Format.name();
    const QString path = QFileInfo(name).isAbsolute() ? name : folder + QLatin1Char('/') + name;
    const QImage image(path);
    if (image.isNull()) {
      ok = Fail(QStringLiteral("cannot read the picture ") + path);
      continue;
    }
    doc.addResource(QTextDocument::ImageResource, QUrl(name), image);
    double scale = std::min({kTextWidthPx / image.width(), kPictureHeightPx / image.height(), kMaxEnlargement});
    p.Format.setWidth(image.width() * scale);
    p.Format.setHeight(image.height() * scale);
    QTextCursor cursor(&doc);
    cursor.setPosition(p.Position);
    cursor.setPosition(p.Position + p.Length, QTextCursor::KeepAnchor);
    cursor.setCharFormat(p.Format);
  }
  return ok;
}

// Tables with room in their cells, a thin grid and a shaded header row.
void StyleTables(QTextDocument& doc) {
  std::vector<QTextTable*> tables;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    QTextCursor cursor(block);
    if (QTextTable* table = cursor.currentTable())
      if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
  }
  for (QTextTable* table : tables) {
    QTextTableFormat format = table->format();
    format.setCellPadding(4);
    format.setCellSpacing(0);
    format.setBorder(1);
    format.setBorderStyle(QTextFrameFormat::BorderStyle_Solid);
    format.setBorderBrush(QColor(150, 150, 150));
    format.setBorderCollapse(true);
    format.setHeaderRowCount(1);
    table->setFormat(format);
    for (int column = 0; column < table->columns(); ++column) {
      QTextTableCell cell = table->cellAt(0, column);
      QTextCharFormat shade = cell.format();
      shade.setBackground(QColor(230, 236, 244));
      cell.setFormat(shade);
    }
  }
}

// Code, file names and switches in a typewriter face: the reader types them.
void MonospaceCode(QTextDocument& doc) {
  struct TSpan {
    int Position, Length;
    QTextCharFormat Format;
  };
  std::vector<TSpan> spans;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid() && fragment.charFormat().fontFixedPitch() && !fragment.charFormat().isImageFormat())
        spans.push_back({fragment.position(), fragment.length(), fragment.charFormat()});
    }
  for (TSpan& span : spans) {
    span.Format.setFontFamilies({QStringLiteral("DejaVu Sans Mono")});
    QTextCursor cursor(&doc);
    cursor.setPosition(span.Position);
    cursor.setPosition(span.Position + span.Length, QTextCursor::KeepAnchor);
    cursor.setCharFormat(span.Format);
  }
}

void BreakPagesAndLines(QTextDocument& doc) {
  bool first = true;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next()) {
    QTextBlockFormat format = block.blockFormat();
    bool changed = false;
    if (format.nonBreakableLines()) {
      format.setNonBreakableLines(false);
      changed = true;
    }
    if (format.headingLevel() == 1) {
      if (!first) {
        format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
        changed = true;
      }
      first = false;
    }
    if (changed) QTextCursor(block).setBlockFormat(format);
  }
}

bool Render(const QString& input, const QString& output) {
  QFile file(input);
  if (!file.open(QIODevice::ReadOnly)) return Fail(QStringLiteral("cannot read ") + input);
  const QString markdown = QString::fromUtf8(file.readAll());

  QTextDocument doc;
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setPointSizeF(10);
  doc.setDefaultFont(font);
  doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
  const QString folder = QFileInfo(input).absolutePath();
  doc.setBaseUrl(QUrl::fromLocalFile(folder + QLatin1Char('/')));
  const bool pictures = PlacePictures(doc, folder);
  StyleTables(doc);
  MonospaceCode(doc);
  BreakPagesAndLines(doc);

  const QString partial = output + QStringLiteral(".part");
  {
    QPdfWriter writer(partial);
    writer.setTitle(QStringLiteral("OrvoRoddier - User guide"));
    writer.setCreator(QStringLiteral("OrvoRoddier"));
    writer.setResolution(300);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));
    doc.print(&writer);
  }
  if (!pictures) {
    QFile::remove(partial);
    return false;
  }
  QFile::remove(output);
  if (!QFile::rename(partial, output)) return Fail(QStringLiteral("cannot write ") + output);
  return true;
}

}  // namespace

// Qt's notes go to the build's output, all but the one a bare build shell
// always causes (no private runtime folder; nothing here needs one).
void Messages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (message.startsWith(QLatin1String("QStandardPaths: XDG_RUNTIME_DIR"))) return;
  std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
}

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: OrvoUserGuidePdf <guide.md> <guide.pdf>\n");
    return 2;
  }
  // No window is ever shown; a build machine has no display.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  qInstallMessageHandler(Messages);
  QGuiApplication app(argc, argv);
  return Render(QString::fromLocal8Bit(argv[1]), QString::fromLocal8Bit(argv[2])) ? 0 : 1;
}
