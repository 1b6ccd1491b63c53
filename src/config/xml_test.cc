/*
 * Checks the XML helpers through small literal documents. Tables of inputs drive the two attribute
 * readers; the lookup, parse and nesting tests look at nodes, at thrown rapidxml::parse_error or
 * at the unchanged input; the print tests build a tree with the add methods and compare the exact
 * output. The tests share no state, since each makes its own documents. Some parse repeatedly into
 * one document, which works because parse clears it first.
 */
#include "config/xml.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace dvr {
namespace {

// One element <E/> with the given attribute text, parsed.
struct OneElement {
  // Malformed attributes make parse throw out of the constructor, so element() can rely on E being
  // there.
  explicit OneElement(const std::string& attributes) {
    text = "<E " + attributes + "/>";
    doc.parse(text);
  }
  const XmlNode& element() const { return *findElement(doc, "E"); }
  std::string text;
  XmlDocument doc;
};

// The first four rows pair a missing or empty T with both defaults, which shows that the default
// is handed through. In a row such as T='1' the default is the opposite of the expected result, so
// the value must have decided.
TEST(XmlTest, BoolAttributeReadsOnlyZeroAndFalseAsFalse) {
  struct Case {
    const char* attributes;
    bool defaultValue;
    bool expected;
  };
  const Case cases[] = {
      {"", true, true},               {"", false, false},
      {"T=''", true, true},           {"T=''", false, false},
      {"Other='0'", true, true},      {"t='0'", true, true},  // names are case-sensitive
      {"T='0'", true, false},         {"T='1'", false, true},
      {"T='x'", false, true},         {"T='false'", true, false},
      {"T='FaLsE'", true, false},     {"T='FALSE'", true, false},
      {"T='true'", false, true},      {"T='falsy'", false, true},
      {"T='00'", false, true},        {"T='no'", true, true},
      {"T='fals'", false, true},      {"T='false '", false, true},
      {"T='0' T='false'", true, false},  // the first attribute of that name counts
  };
  for (const Case& c : cases) {
    OneElement e(c.attributes);
    EXPECT_EQ(getBoolAttribute(e.element(), "T", c.defaultValue), c.expected)
        << c.attributes << " default " << c.defaultValue;
  }
}

// The long row of nines exceeds int64_t as well, so it depends on the range test inside the digit
// loop. Leading zeros add nothing to the magnitude, so the long row ending in 42 stays in range.
TEST(XmlTest, IdAttributeAcceptsSignedDecimalPrefix) {
  struct Case {
    const char* value;
    std::optional<int32_t> expected;
  };
  const Case cases[] = {
      {"-1", -1},
      {"100", 100},
      {"0", 0},
      {"12abc", 12},
      {"7 ", 7},
      {"0000000000000000042", 42},
      {"2147483647", 2147483647},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+5", std::nullopt},
      {" 5", std::nullopt},
      {"--5", std::nullopt},
      {"x5", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseIdAttribute(c.value), c.expected) << '"' << c.value << '"';
  }
  // The value is a view: digits end where the view ends.
  EXPECT_EQ(parseIdAttribute(std::string_view("123", 2)), 12);
}

TEST(XmlTest, NumberTextIsPlainDecimal) {
  EXPECT_EQ(NumberText(0).view(), "0");
  EXPECT_EQ(NumberText(-1).view(), "-1");
  EXPECT_EQ(NumberText(1234567).view(), "1234567");
  EXPECT_EQ(NumberText(INT32_MIN).view(), "-2147483648");
  // At 20 characters this is the longest text an int64_t can give.
  EXPECT_EQ(NumberText(INT64_MIN).view(), "-9223372036854775808");
  EXPECT_EQ(NumberText(INT64_MAX).view(), "9223372036854775807");
}

TEST(XmlTest, FindElementTakesFirstMatchAtEachLevel) {
  const std::string text =
      "<?xml version='1.0'?><!-- c --><Nvrx><Memory N='1'/><Memory N='2'/>"
      "<Modules><Module N='a'/><Module N='b'><Plugin/></Module></Modules></Nvrx>";
  XmlDocument doc;
  doc.parse(text);

  const XmlNode* memory = findElement(doc, "Nvrx/Memory");
  ASSERT_NE(memory, nullptr);
  EXPECT_EQ(valueOf(*findAttribute(*memory, "N")), "1");
  const XmlNode* trailingSlash = findElement(doc, "Nvrx/Memory/");
  // Compares addresses: both paths must lead to the same node, not to one that looks alike.
  EXPECT_EQ(trailingSlash, memory);

  // Only the first Module is searched: the Plugin under the second is not found.
  EXPECT_EQ(findElement(doc, "Nvrx/Modules/Module/Plugin"), nullptr);
  // The search starts after the first Module, so it finds the one with N='b'.
  const XmlNode* second = nextSiblingElement(*findElement(doc, "Nvrx/Modules/Module"), "Module");
  ASSERT_NE(second, nullptr);
  EXPECT_NE(firstChildElement(*second, "Plugin"), nullptr);

  // These miss by letter case, by a name too short or too long, by starting below the top level,
  // by an empty name (from "", "/" and the double slash), or by a child that does not exist.
  for (const char* missing : {"nvrx/Memory", "Nvrx/Memor", "Nvrx/MemoryX", "Memory", "", "/",
                              "Nvrx//Memory", "Nvrx/Memory/Nothing"}) {
    EXPECT_EQ(findElement(doc, missing), nullptr) << missing;
  }
}

TEST(XmlTest, ParseLeavesTextUnchangedAndMakesOnlyElements) {
  // Entities are expanded by the parser; the caller's bytes must not be.
  const std::string text =
      std::string("\xEF\xBB\xBF<?xml version=\"1.0\"?><!DOCTYPE Nvrx [<!ENTITY x 'y'>]><?pi data?>"
                  "<Nvrx A=\"a&amp;b&#65;\"><!-- note --><![CDATA[<raw>]]>text<Child/></Nvrx>") +
      std::string(2, '\0');  // trailing NULs are ignored
  std::string copy = text;
  XmlDocument doc;
  doc.parse(copy.data(), copy.size());
  EXPECT_EQ(copy, text);

  // The declaration, DOCTYPE and processing instruction stand before Nvrx in the text, so an
  // element as the first node shows that they made none.
  const XmlNode* root = doc.root().first_node();
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->type(), rapidxml::node_element);
  EXPECT_EQ(root->next_sibling(), nullptr);
  // &amp; became & and &#65; became A, in the document's copy alone.
  EXPECT_EQ(valueOf(*findAttribute(*root, "A")), "a&bA");
  const XmlNode* child = root->first_node();
  ASSERT_NE(child, nullptr);
  EXPECT_STREQ(child->name(), "Child");
  EXPECT_EQ(child->next_sibling(), nullptr);
}

TEST(XmlTest, ParseErrorsAreParseErrors) {
  // None of these comes near the depth limit: the nesting walk returns quietly and the parser
  // itself throws.
  for (const char* bad : {"<a>", "<a></a", "<a b=c/>", "text", "<a/><", "<?xml", "<a><!-- </a>"}) {
    XmlDocument doc;
    EXPECT_THROW(doc.parse(bad, std::strlen(bad)), rapidxml::parse_error) << bad;
  }
  XmlDocument doc;
  EXPECT_NO_THROW(doc.parse("", 0));
  // A null pointer works with length 0 because nothing is read through it.
  EXPECT_NO_THROW(doc.parse(nullptr, 0));
}

TEST(XmlTest, NestingBeyondLimitIsRefusedBeforeParsing) {
  // Each start tag carries a '>' and a whole tag inside quoted values. If the walk counted those,
  // the text at exactly the limit would be refused.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "<a x='>' y=\"<b>\">";
    for (int i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  XmlDocument doc;
  EXPECT_NO_THROW(doc.parse(nested(kMaxXmlDepth)));
  EXPECT_THROW(doc.parse(nested(kMaxXmlDepth + 1)), rapidxml::parse_error);
  // Far deeper than any stack would take, unterminated.
  EXPECT_THROW(doc.parse(std::string(4'000'000, '<').replace(0, 0, "<a>")), rapidxml::parse_error);
  std::string deep;
  for (int i = 0; i < 1'000'000; ++i) deep += "<a>";
  // The walk throws at the 257th start tag, so the parser never sees this text.
  EXPECT_THROW(doc.parse(deep), rapidxml::parse_error);

  // Siblings, empty elements and tags inside comments, CDATA and attribute
  // values do not count as nesting.
  std::string flat = "<r>";
  // If the empty elements or the closed pairs left the depth raised, 2000 rounds would pass the
  // limit of 256.
  for (int i = 0; i < 2000; ++i) flat += "<a/><b></b><!-- <c> --><![CDATA[<d>]]><e v='<f>'/>";
  flat += "</r>";
  EXPECT_NO_THROW(doc.parse(flat));
}

TEST(XmlTest, PrintFormsOfBuiltDocument) {
  XmlDocument doc;
  doc.addDeclaration();
  XmlNode* root = doc.addElement(nullptr, "Nvrx");
  // Holds both kinds of quote. As it contains a double quote, the printer encloses it in
  // apostrophes, leaves the double quote as it is and escapes the apostrophe.
  std::string value = "a<\"&'";
  doc.addAttribute(root, "V", value);
  value = "overwritten";  // the copy in the pool is what prints
  doc.addAttribute(root, "N", int64_t{-42});
  doc.addAttributeRef(root, "E", "");
  XmlNode* child = doc.addElement(root, "Child");
  // The view covers two of the four characters, so "12" in the output shows that its size is used,
  // not the terminating NUL.
  doc.addAttributeRef(child, "R", std::string_view("1234", 2));

  EXPECT_EQ(printXml(doc, XmlForm::Compact),
            "<?xml?><Nvrx V='a&lt;\"&amp;&apos;' N=\"-42\" E=\"\"><Child R=\"12\"/></Nvrx>");
  // The last line feed belongs to the document node itself, which follows the one after the root's
  // end tag.
  EXPECT_EQ(printXml(doc, XmlForm::Indented),
            "<?xml?>\n<Nvrx V='a&lt;\"&amp;&apos;' N=\"-42\" E=\"\">\n\t<Child R=\"12\"/>\n"
            "</Nvrx>\n\n");
}

TEST(XmlTest, DeclarationAndEmptyElementPrintWithNothingBetween) {
  XmlDocument doc;
  doc.addDeclaration();
  doc.addElement(nullptr, "Nvrx");
  EXPECT_EQ(printXml(doc, XmlForm::Compact), "<?xml?><Nvrx/>");
}

TEST(XmlTest, ReparseReplacesContent) {
  XmlDocument doc;
  // The temporary string is gone after this statement; the document stays usable through its own
  // copy.
  doc.parse(std::string("<One/>"));
  doc.parse(std::string("<Two/>"));
  EXPECT_EQ(findElement(doc, "One"), nullptr);
  EXPECT_NE(findElement(doc, "Two"), nullptr);
}

}  // namespace
}  // namespace dvr
