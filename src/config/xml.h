// The core's XML documents on RapidXML: parsing a text without touching it,
// path lookup, the attribute readers, building and printing.
//
// A parsed document works on a private NUL-terminated copy of the text, so
// the caller's bytes (for example an event payload that plugins receive
// afterwards) stay unchanged. Names and values of a parsed document point
// into that copy; everything a built document holds is either a constant
// text of the program, a string copied into the document's pool, or a string
// the caller keeps alive for the document's lifetime (addAttributeRef).
//
// Thread safety: distinct objects safe, shared objects unsafe. The free
// functions keep no state.

#ifndef DVR_CONFIG_XML_H_
#define DVR_CONFIG_XML_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rapidxml.hpp>

namespace dvr {

using XmlNode = rapidxml::xml_node<char>;
using XmlAttribute = rapidxml::xml_attribute<char>;

// Documents nested deeper than this are refused before the parser runs: the
// parser recurses once per level and a hostile text must not exhaust the
// stack.
constexpr int kMaxXmlDepth = 256;

// A RapidXML document with its pool and, once parsed, its copy of the text.
// About 64 KiB (the pool's first block lives inside the object); meant to be
// built on the stack of the function that uses it.
class XmlDocument {
 public:
  XmlDocument() = default;
  XmlDocument(const XmlDocument&) = delete;
  XmlDocument& operator=(const XmlDocument&) = delete;

  // Parses text[0, length). NUL bytes at the end are ignored and a leading
  // UTF-8 byte order mark is skipped; the declaration, processing
  // instructions, comments, DOCTYPE and CDATA produce no nodes. Replaces any
  // earlier content. Throws rapidxml::parse_error (a std::exception) on a
  // text that is not well-formed or nested deeper than kMaxXmlDepth.
  void parse(const char* text, size_t length);
  void parse(std::string_view text) { parse(text.data(), text.size()); }

  // Appends a declaration node without attributes to the document.
  XmlNode* addDeclaration();
  // Appends a new element with a constant name as the last child of parent,
  // or of the document when parent is null.
  XmlNode* addElement(XmlNode* parent, const char* name);
  // Appends an attribute with a constant name; the value is copied into the
  // pool.
  XmlAttribute* addAttribute(XmlNode* element, const char* name, std::string_view value);
  // The same with the value's decimal text.
  XmlAttribute* addAttribute(XmlNode* element, const char* name, int64_t value);
  // Appends an attribute whose value is not copied: a constant text, or a
  // string that the caller keeps unchanged while the document is used.
  XmlAttribute* addAttributeRef(XmlNode* element, const char* name, std::string_view value);

  XmlNode& root() { return doc_; }
  const XmlNode& root() const { return doc_; }

 private:
  std::string text_;  // private copy that the parser works on in place
  rapidxml::xml_document<char> doc_;
};

// The first element reached by a path such as "Nvrx/Modules/Module", or null.
// Each name is matched case-sensitively against element names, first match
// at each level; a '/' at the end of the path is ignored.
XmlNode* findElement(const XmlDocument& doc, std::string_view path);

// The first child element of parent named name, or null.
XmlNode* firstChildElement(const XmlNode& parent, std::string_view name);
// The next sibling element of node named name, or null.
XmlNode* nextSiblingElement(const XmlNode& node, std::string_view name);
// The first attribute of element named name, or null.
XmlAttribute* findAttribute(const XmlNode& element, std::string_view name);

// Text view of an attribute's value.
inline std::string_view valueOf(const XmlAttribute& a) { return {a.value(), a.value_size()}; }

// An attribute read as a flag: missing or empty gives the default; "0" and
// "false" in any letter case read as false; every other value reads as true.
bool getBoolAttribute(const XmlNode& element, std::string_view name, bool defaultValue);

// A signed 32-bit number: an optional '-', at least one decimal digit, then
// anything (ignored). No '+' and no white space. Out of range is invalid.
std::optional<int32_t> parseIdAttribute(std::string_view value);

// Decimal text of a number: '-' for negatives, no grouping, no leading zeros.
class NumberText {
 public:
  explicit NumberText(int64_t value);
  std::string_view view() const { return {digits_, length_}; }

 private:
  char digits_[24];
  size_t length_;
};

enum class XmlForm {
  Indented,  // one node per line, TAB per level, line feed after each node
  Compact,   // no TAB and no line feed anywhere
};

// The document as RapidXML prints it. A counting pass sizes the string
// first, so the printing itself does not reallocate.
std::string printXml(const XmlDocument& doc, XmlForm form);

}  // namespace dvr

#endif  // DVR_CONFIG_XML_H_
