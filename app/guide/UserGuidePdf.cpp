// Renders the user guide, written in Markdown, to the PDF that Help > User
// guide opens: Qt's own Markdown reader and PDF writer, on the offscreen
// platform, so that the build needs no display and no further tool.
//
//   OrvoUserGuidePdf <guide.md> <guide.pdf>
//
// Pictures are read relative to the Markdown file and drawn with their own
// aspect ratio, as wide as the text at most (and never enlarged beyond 1.25
// times their size), no taller than a page; every first-level heading but
// the first starts a new page and no heading ends a page; no line is kept
// from wrapping, so nothing runs off the page's edge. Pages are A4 with
// 2 cm margins and their number at the foot.
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QAbstractTextDocumentLayout>
#include <QPageLayout>
#include <QPainter>
#include <QPalette>
#include <QPageSize>
#include <QPagedPaintDevice>
#include <QPdfWriter>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextTable>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextImageFormat>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// A4 with margins of 2 cm, in the 96-dpi pixels the document lays out
// pictures, margins and frames in.
constexpr double kMarginPx = 20.0 / 25.4 * 96.0;
constexpr double kTextWidthPx = 210.0 / 25.4 * 96.0 - 2 * kMarginPx;
constexpr double kTextHeightPx = 297.0 / 25.4 * 96.0 - 2 * kMarginPx;
// Room for a picture's caption line below it on the same page.
constexpr double kPictureHeightPx = kTextHeightPx - 60.0;
// Screenshots are drawn at most this much larger than their own pixels.
constexpr double kMaxEnlargement = 1.25;

bool Fail(const QString& message) {
  std::fprintf(stderr, "OrvoUserGuidePdf: %s\n", message.toLocal8Bit().constData());
  return false;
}

// A run of text of one format.
struct TSpan {
  int Position, Length;
  QTextCharFormat Format;
};

// The runs of the document whose format passes the test.
template <class TTest>
std::vector<TSpan> Spans(const QTextDocument& doc, TTest test) {
  std::vector<TSpan> spans;
  for (QTextBlock block = doc.begin(); block.isValid(); block = block.next())
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (fragment.isValid() && test(fragment.charFormat()))
        spans.push_back({fragment.position(), fragment.length(), fragment.charFormat()});
    }
  return spans;
}

void SetSpanFormat(QTextDocument& doc, const TSpan& span, const QTextCharFormat& format) {
  QTextCursor cursor(&doc);
  cursor.setPosition(span.Position);
  cursor.setPosition(span.Position + span.Length, QTextCursor::KeepAnchor);
  cursor.setCharFormat(format);
}

// Loads every picture the document names and gives it its drawn size.
bool PlacePictures(QTextDocument& doc, const QString& folder) {
  bool ok = true;
  for (const TSpan& span : Spans(doc, [](const QTextCharFormat& f) { return f.isImageFormat(); })) {
    QTextImageFormat format = span.Format.toImageFormat();
    const QString name = format.name();
    const QString path = QFileInfo(name).isAbsolute() ? name : folder + QLatin1Char('/') + name;
    const QImage image(path);
    if (image.isNull()) {
      ok = Fail(QStringLiteral("cannot read the picture ") + path);
      continue;
    }
    doc.addResource(QTextDocument::ImageResource, QUrl(name), image);
    const double scale = std::min({kTextWidthPx / image.width(), kPictureHeightPx / image.height(), kMaxEnlargement});
    format.setWidth(image.width() * scale);
    format.setHeight(image.height() * scale);
    SetSpanFormat(doc, span, format);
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
  const auto code = [](const QTextCharFormat& f) { return f.fontFixedPitch() && !f.isImageFormat(); };
  for (TSpan& span : Spans(doc, code)) {
    span.Format.setFontFamilies({QStringLiteral("DejaVu Sans Mono")});
    SetSpanFormat(doc, span, span.Format);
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

// A heading ends no page: when the block after it starts on a later page,
// the heading moves there too. Each round lays out a copy in full (the
// layout of a document whose formats change while it is laid out piece by
// piece loses blocks).
void KeepHeadingsWithTheirText(QTextDocument& doc, QPagedPaintDevice* device) {
  for (int round = 0; round < 100; ++round) {
    std::unique_ptr<QTextDocument> copy(doc.clone(&doc));  // pictures come from the original
    copy->documentLayout()->setPaintDevice(device);
    copy->setPageSize(doc.pageSize());
    (void)copy->pageCount();
    const double pageHeight = copy->pageSize().height();
    QAbstractTextDocumentLayout* layout = copy->documentLayout();
    int orphan = -1;
    for (QTextBlock block = copy->begin(); block.isValid() && orphan < 0; block = block.next()) {
      const QTextBlock next = block.next();
      if (block.blockFormat().headingLevel() == 0 || !next.isValid()) continue;
      const int headingPage = static_cast<int>(layout->blockBoundingRect(block).top() / pageHeight);
      // Where the next block's first line stands (a line that does not fit
      // on a page is moved to the next one inside its block).
      double nextTop = layout->blockBoundingRect(next).top();
      if (next.layout() && next.layout()->lineCount() > 0) nextTop += next.layout()->lineAt(0).y();
      if (static_cast<int>(nextTop / pageHeight) > headingPage) orphan = block.blockNumber();
    }
    if (orphan < 0) return;
    const QTextBlock heading = doc.findBlockByNumber(orphan);
    QTextBlockFormat format = heading.blockFormat();
    format.setPageBreakPolicy(QTextFormat::PageBreak_AlwaysBefore);
    QTextCursor(heading).setBlockFormat(format);
  }
}

bool Render(const QString& input, const QString& output) {
  QFile file(input);
  if (!file.open(QIODevice::ReadOnly)) return Fail(QStringLiteral("cannot read ") + input);
  const QString markdown = QString::fromUtf8(file.readAll());

  const QString partial = output + QStringLiteral(".part");
  bool pictures = false;
  {
    QPdfWriter writer(partial);
    writer.setTitle(QStringLiteral("OrvoRoddier - User guide"));
    writer.setCreator(QStringLiteral("OrvoRoddier"));
    writer.setResolution(300);
    writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait, QMarginsF(0, 0, 0, 0)));

    QTextDocument doc;
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSizeF(10);
    // No ligatures: a reader who searches the PDF for "workflow" finds it.
    font.setStyleStrategy(QFont::PreferNoShaping);
    doc.setDefaultFont(font);
    doc.setMarkdown(markdown, QTextDocument::MarkdownDialectGitHub);
    const QString folder = QFileInfo(input).absolutePath();
    doc.setBaseUrl(QUrl::fromLocalFile(folder + QLatin1Char('/')));
    pictures = PlacePictures(doc, folder);
    StyleTables(doc);
    MonospaceCode(doc);
    BreakPagesAndLines(doc);
    QTextFrameFormat root = doc.rootFrame()->frameFormat();
    root.setMargin(kMarginPx);
    doc.rootFrame()->setFrameFormat(root);
    // Laid out with the PDF's own metrics, page by page: lengths of the
    // document are 96-dpi pixels the layout scales to the PDF.
    const QSizeF page(writer.width(), writer.height());
    doc.setPageSize(page);
    KeepHeadingsWithTheirText(doc, &writer);
    doc.documentLayout()->setPaintDevice(&writer);

    QPainter painter(&writer);
    const int pages = doc.pageCount();
    const double scale = writer.resolution() / 96.0;
    QFont numberFont = font;
    numberFont.setPointSizeF(9);
    for (int i = 0; i < pages; ++i) {
      if (i > 0) writer.newPage();
      painter.save();
      painter.translate(0, -i * page.height());
      QAbstractTextDocumentLayout::PaintContext context;
      context.clip = QRectF(0, i * page.height(), page.width(), page.height());
      context.palette.setColor(QPalette::Text, Qt::black);
      doc.documentLayout()->draw(&painter, context);
      painter.restore();
      painter.setFont(numberFont);
      painter.setPen(Qt::black);
      const QRectF foot(0, page.height() - kMarginPx * scale * 0.75, page.width() - kMarginPx * scale,
                        kMarginPx * scale * 0.5);
      painter.drawText(foot, Qt::AlignRight | Qt::AlignVCenter, QString::number(i + 1) + QStringLiteral(" / ") +
                                                                     QString::number(pages));
    }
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
