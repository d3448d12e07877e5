/*
 * Builds an element tree in one pass over the reader's tokens. A stack of pointers marks the path
 * from the root to the innermost open element, which receives new children and text. A child also
 * records how long its parent's text was when it began, and the text gathering uses these offsets
 * to restore document order.
 */
#include "OrvoXml.h"

#include <QByteArray>
#include <QXmlStreamReader>

#include "OrvoText.h"

namespace {

// Deeper documents are refused: the tree is freed recursively, and no header
// we read nests more than a few levels.
constexpr int kMaxDepth = 256;

std::string Utf8(QStringView s) { return s.toString().toStdString(); }

void AppendText(const TXmlElement& e, std::string& out) {
  std::size_t at = 0;
  for (const TXmlElement& c : e.Children) {
    // If an element holds x, a child with y, then z, its Text is xz and the child's TextOffset is
    // 1, so the pieces come out as xyz. Offsets never decrease along Children, which keeps the
    // subtraction from wrapping.
    out.append(e.Text, at, c.TextOffset - at);
    at = c.TextOffset;
    AppendText(c, out);
  }
  out.append(e.Text, at, std::string::npos);
}

}  // namespace

// Empty both for a missing attribute and for an empty value; HasAttribute tells the two apart.
std::string TXmlElement::Attribute(std::string_view name) const {
  for (const auto& [n, v] : Attributes)
    if (n == name) return v;
  return {};
}

bool TXmlElement::HasAttribute(std::string_view name) const {
  for (const auto& a : Attributes)
    if (a.first == name) return true;
  return false;
}

const TXmlElement* TXmlElement::FirstChild(std::string_view name) const {
  for (const TXmlElement& c : Children)
    if (SameText(c.Name, name)) return &c;
  return nullptr;
}

std::string TXmlElement::TextContent() const {
  std::string out;
  AppendText(*this, out);
  return out;
}

bool OrvoParseXml(std::string_view document, TXmlElement& root, std::string& error) {
  // After a failure root may hold the elements read so far, so callers must go by the return
  // value.
  root = TXmlElement{};
  error.clear();
  const QByteArray bytes = QByteArray::fromRawData(document.data(), static_cast<qsizetype>(document.size()));
  QXmlStreamReader reader(bytes);
  reader.setNamespaceProcessing(false);
  // No outside entity is ever resolved (no resolver is set); internal ones
  // expand up to the reader's limit.
  reader.setEntityResolver(nullptr);
  std::vector<TXmlElement*> open;
  bool haveRoot = false;
  while (!reader.atEnd()) {
    const QXmlStreamReader::TokenType token = reader.readNext();
    if (token == QXmlStreamReader::StartElement) {
      if (static_cast<int>(open.size()) >= kMaxDepth) {
        error = "elements nested too deeply";
        return false;
      }
      TXmlElement* e;
      if (open.empty()) {
        e = &root;  // the reader itself refuses a second root
        haveRoot = true;
      } else {
        // Growing this vector may move earlier siblings, but those are closed and off the stack,
        // so the open pointers stay valid.
        open.back()->Children.emplace_back();
        e = &open.back()->Children.back();
        e->TextOffset = open.back()->Text.size();
      }
      e->Name = Utf8(reader.qualifiedName());
      for (const QXmlStreamAttribute& a : reader.attributes())
        e->Attributes.emplace_back(Utf8(a.qualifiedName()), Utf8(a.value()));
      open.push_back(e);
    } else if (token == QXmlStreamReader::EndElement) {
      if (!open.empty()) open.pop_back();
    } else if (token == QXmlStreamReader::Characters) {
      if (!open.empty()) open.back()->Text += Utf8(reader.text());
    } else if (token == QXmlStreamReader::EntityReference) {
      // An entity the reader could not expand (declared only outside).
      error = "entity \"" + Utf8(reader.name()) + "\" not expanded";
      return false;
    }
  }
  // The loop also ends on a parse error, so this check separates a broken document from a finished
  // one.
  if (reader.hasError()) {
    error = Utf8(reader.errorString()) + Format(" (line %d, column %d)", static_cast<long long>(reader.lineNumber()),
                                                 static_cast<long long>(reader.columnNumber()));
    return false;
  }
  if (!haveRoot) {
    error = "no root element";
    return false;
  }
  return true;
}
