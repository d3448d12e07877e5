#pragma once
// A small XML element tree for reading headers of outside files (no Qt in
// this header). The reader never loads an outside entity or DTD, bounds
// entity expansion and nesting depth; a document past those limits is a
// parse error. Any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct TXmlElement {
  std::string Name;  // qualified name as written
  std::vector<std::pair<std::string, std::string>> Attributes;  // in document order, exact names
  std::vector<TXmlElement> Children;                            // element children in document order
  std::string Text;  // character data directly inside this element (CDATA included)
  std::size_t TextOffset = 0;  // where this element stands in its parent's Text

  // Value of the attribute Name (exact), or empty.
  std::string Attribute(std::string_view name) const;
  bool HasAttribute(std::string_view name) const;
  // First child element whose name equals Name ignoring ASCII case, or null.
  const TXmlElement* FirstChild(std::string_view name) const;
  // Character data of this element and of all its descendants, in order.
  std::string TextContent() const;
};

// Parses a whole document; on failure false with the parser's message.
bool OrvoParseXml(std::string_view document, TXmlElement& root, std::string& error);
