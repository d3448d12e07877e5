/*
 * Checks the XML parser through two helpers, one for documents that must parse and one for
 * documents that must be refused with a message. The accepted trees are then inspected for names,
 * attributes, order and text. The refusal cases cover malformed input, references to outside
 * entities, runaway entity expansion and deep nesting.
 */
#include <gtest/gtest.h>

#include "OrvoXml.h"

namespace {

// A failed parse is recorded but does not stop the test, so the caller still receives whatever the
// root then holds.
TXmlElement Parse(const std::string& text) {
  TXmlElement root;
  std::string error;
  EXPECT_TRUE(OrvoParseXml(text, root, error)) << error;
  return root;
}

std::string ErrorOf(const std::string& text) {
  TXmlElement root;
  std::string error;
  EXPECT_FALSE(OrvoParseXml(text, root, error));
  EXPECT_FALSE(error.empty());
  return error;
}

}  // namespace

TEST(OrvoXml, BuildsTheElementTree) {
  const TXmlElement root = Parse(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- c -->\n"
      "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\">"
      "<Image geometry=\" 2:1:1 \" a=\"&lt;&amp;&quot;\">ab<FITSKeyword name=\"X\"/>c<![CDATA[<d>]]>"
      "<Data>e<b>f</b>g</Data>h</Image><image/></xisf>");
  EXPECT_EQ(root.Name, "xisf");
  EXPECT_EQ(root.Attribute("xmlns"), "http://www.pixinsight.com/xisf");
  ASSERT_EQ(root.Children.size(), 2u);
  const TXmlElement* image = root.FirstChild("IMAGE");
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image, &root.Children[0]);  // the first one, names ignoring case
  EXPECT_EQ(image->Attribute("geometry"), " 2:1:1 ");
  EXPECT_EQ(image->Attribute("Geometry"), "");  // attribute names are exact
  EXPECT_FALSE(image->HasAttribute("Geometry"));
  EXPECT_EQ(image->Attribute("a"), "<&\"");
  // Text joins the element's own character data, CDATA included, around its children. TextContent
  // also descends into them in document order, which puts "efg" from Data before the final "h".
  EXPECT_EQ(image->Text, "abc<d>h");
  EXPECT_EQ(image->TextContent(), "abc<d>efgh");
  ASSERT_NE(image->FirstChild("data"), nullptr);
  EXPECT_EQ(image->FirstChild("data")->TextContent(), "efg");
  EXPECT_EQ(image->FirstChild("missing"), nullptr);
}

TEST(OrvoXml, RefusesBrokenDocuments) {
  for (const char* text : {"", "<a>", "<a></b>", "<a/><b/>", "just text", "<a x='1' x='2'/>"}) ErrorOf(text);
}

TEST(OrvoXml, NeverLoadsOutsideEntities) {
  // An outside entity is never fetched: either refused or left unexpanded.
  const std::string doc =
      "<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><a v=\"1\">&x;</a>";
  TXmlElement root;
  std::string error;
  if (OrvoParseXml(doc, root, error)) {
    // The system file named in the entity normally lists the account root, so that word in the
    // text would show that it was read.
    EXPECT_EQ(root.TextContent().find("root"), std::string::npos);
  }
  ErrorOf("<?xml version=\"1.0\"?><!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>&x;</a>");
}

TEST(OrvoXml, BoundsEntityExpansionAndDepth) {
  // Nine levels of ten times: a billion characters if expanded.
  std::string dtd = "<!ENTITY e0 \"lollollollol\">";
  // Each level refers ten times to the one before, so e9 stands for 10^9 copies of e0.
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY e" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) dtd += "&e" + std::to_string(i - 1) + ";";
    dtd += "\">";
  }
  ErrorOf("<?xml version=\"1.0\"?><!DOCTYPE a [" + dtd + "]><a>&e9;</a>");
  // The same entity inside an attribute value, which must be bounded as well as element text.
  ErrorOf("<?xml version=\"1.0\"?><!DOCTYPE a [" + dtd + "]><a v=\"&e9;\"/>");

  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<a>";
  for (int i = 0; i < 300; ++i) deep += "</a>";
  // The document is well formed, so the exact message shows that depth caused the refusal. The
  // limit lies somewhere from 200, accepted below, to under 300.
  EXPECT_EQ(ErrorOf(deep), "elements nested too deeply");
  std::string fine;
  for (int i = 0; i < 200; ++i) fine += "<a>";
  for (int i = 0; i < 200; ++i) fine += "</a>";
  Parse(fine);
}
