/*
 * Parses, searches, builds and prints XML trees on top of RapidXML. Parsing first copies the text,
 * walks the copy once to bound its nesting, and then lets RapidXML work on that copy in place, so
 * the nodes point into the document's own string. Lookups by path, child, sibling and attribute
 * share one sized name comparison, and the attribute readers turn a value into a flag or a number.
 * The building methods take nodes from the document's pool and append them at once; printing runs
 * over the same tree twice, to count and then to write.
 */
#include "config/xml.h"

#include <charconv>
#include <cstring>
#include <iterator>

#include <rapidxml_print.hpp>

namespace dvr {
namespace {

// Only elements and attributes matter to the core; text and CDATA make no
// nodes (element values are still recorded by the parser).
constexpr int kParseFlags = rapidxml::parse_no_data_nodes;

using Tables = rapidxml::internal::lookup_tables<0>;

// The cast keeps the index in 0..255: where char is signed, a UTF-8 byte such as 0xC3 would
// otherwise index before the table.
bool isSpace(char c) { return Tables::lookup_whitespace[static_cast<unsigned char>(c)] != 0; }
bool isNameChar(char c) { return Tables::lookup_node_name[static_cast<unsigned char>(c)] != 0; }
bool isAttributeNameChar(char c) {
  return Tables::lookup_attribute_name[static_cast<unsigned char>(c)] != 0;
}

const char* skipSpace(const char* p) {
  while (isSpace(*p)) ++p;
  return p;
}

// Past the end of the next occurrence of pattern, or null at the end.
const char* skipPast(const char* p, const char* pattern) {
  const char* hit = std::strstr(p, pattern);
  return hit == nullptr ? nullptr : hit + std::strlen(pattern);
}

// Walks the NUL-terminated text the way the parser does and throws when an
// element opens deeper than kMaxXmlDepth. It follows the parser's own
// character classes, so it agrees with the parser's nesting up to the first
// point where the parser fails; past that point nothing is parsed anyway,
// and the walk simply stops.
void checkNestingDepth(char* text) {
  const char* p = text;
  int depth = 0;
  for (;;) {
    p = std::strchr(p, '<');
    if (p == nullptr) return;
    ++p;
    if (*p == '/') {  // end tag
      // An end tag with nothing open is an error for the parser too, so no deeper level can
      // follow.
      if (depth == 0) return;
      --depth;
      p = std::strchr(p, '>');
    } else if (*p == '?') {  // declaration or processing instruction
      p = skipPast(p + 1, "?>");
    } else if (*p == '!') {
      // The && stops at a NUL, so p[2] is read only when p[1] is still a character of the text.
      if (p[1] == '-' && p[2] == '-') {
        p = skipPast(p + 3, "-->");
      } else if (std::strncmp(p + 1, "[CDATA[", 7) == 0) {
        p = skipPast(p + 8, "]]>");
      } else if (std::strncmp(p + 1, "DOCTYPE", 7) == 0 && isSpace(p[8])) {
        p += 9;
        while (*p != '>') {
          if (*p == '\0') return;
          // A '[' opens the internal subset, where a '>' does not end the DOCTYPE: in [<!ENTITY x
          // 'y'>]> the first '>' is stepped over and the last one ends the loop.
          if (*p++ != '[') continue;
          for (int brackets = 1; brackets > 0; ++p) {
            if (*p == '\0') return;
            if (*p == '[') ++brackets;
            if (*p == ']') --brackets;
          }
        }
      } else {
        p = std::strchr(p + 1, '>');
      }
    } else {  // start tag
      const char* name = p;
      while (isNameChar(*p)) ++p;
      if (p == name) return;
      p = skipSpace(p);
      while (isAttributeNameChar(*p)) {
        while (isAttributeNameChar(*p)) ++p;
        p = skipSpace(p);
        if (*p != '=') return;
        p = skipSpace(p + 1);
        const char quote = *p;
        if (quote != '"' && quote != '\'') return;
        // The value runs to the same quote character, so a '<' or '>' inside it is not taken for a
        // tag.
        p = std::strchr(p + 1, quote);
        if (p == nullptr) return;
        p = skipSpace(p + 1);
      }
      if (*p == '>') {
        // Level 256 passes and level 257 throws. text + (p - text) turns the const position into
        // the mutable pointer that parse_error takes.
        if (++depth > kMaxXmlDepth) {
          throw rapidxml::parse_error("document nested too deeply", text + (p - text));
        }
      } else if (p[0] != '/' || p[1] != '>') {
        return;
      }
    }
    // An unterminated construct ends the walk quietly; the parser reports it.
    if (p == nullptr) return;
  }
}

// Comparing the sizes first keeps memcmp inside both texts and makes "Memor" differ from "Memory".
bool sameName(const char* name, size_t size, std::string_view wanted) {
  return size == wanted.size() && std::memcmp(name, wanted.data(), size) == 0;
}

// Begins with node itself. The type test passes over nodes such as the declaration of a built
// document.
XmlNode* firstElementFrom(XmlNode* node, std::string_view name) {
  for (; node != nullptr; node = node->next_sibling()) {
    if (node->type() == rapidxml::node_element && sameName(node->name(), node->name_size(), name)) {
      return node;
    }
  }
  return nullptr;
}

// An output iterator that only counts what is written through it.
class CountingIterator {
 public:
  using iterator_category = std::output_iterator_tag;
  using value_type = void;
  using difference_type = std::ptrdiff_t;
  using pointer = void;
  using reference = void;

  // The count lives outside the iterator because rapidxml::print takes and returns iterators by
  // value; the copies add to one total.
  explicit CountingIterator(size_t* count) : count_(count) {}
  // Returns the iterator itself, so *out = c ends in operator=(char), which does the counting. The
  // increments do nothing, or a character would count twice.
  CountingIterator& operator*() { return *this; }
  CountingIterator& operator=(char) {
    ++*count_;
    return *this;
  }
  CountingIterator& operator++() { return *this; }
  CountingIterator operator++(int) { return *this; }

 private:
  size_t* count_;
};

}  // namespace

void XmlDocument::parse(const char* text, size_t length) {
  while (length > 0 && text[length - 1] == '\0') --length;
  // Nodes of an earlier parse point into text_, so they go before the string changes. If a later
  // step throws, the earlier content is already gone.
  doc_.clear();
  if (length == 0) {
    text_.clear();
  } else {
    text_.assign(text, length);
  }
  // Must come before the parser, which recurses once per level and rewrites the text in place.
  checkNestingDepth(text_.data());
  doc_.parse<kParseFlags>(text_.data());
}

XmlNode* XmlDocument::addDeclaration() {
  XmlNode* node = doc_.allocate_node(rapidxml::node_declaration);
  doc_.append_node(node);
  return node;
}

XmlNode* XmlDocument::addElement(XmlNode* parent, const char* name) {
  // The node keeps the pointer to name without copying it, so name must outlive the document.
  XmlNode* node = doc_.allocate_node(rapidxml::node_element, name);
  (parent != nullptr ? parent : &doc_)->append_node(node);
  return node;
}

XmlAttribute* XmlDocument::addAttribute(XmlNode* element, const char* name,
                                        std::string_view value) {
  // allocate_string takes size 0 to mean a NUL-terminated text, so an empty value goes around it.
  if (value.empty()) return addAttributeRef(element, name, value);
  return addAttributeRef(element, name,
                         {doc_.allocate_string(value.data(), value.size()), value.size()});
}

XmlAttribute* XmlDocument::addAttribute(XmlNode* element, const char* name, int64_t value) {
  // The NumberText temporary lives until the end of this statement, long enough for the other
  // overload to copy its digits into the pool.
  return addAttribute(element, name, NumberText(value).view());
}

XmlAttribute* XmlDocument::addAttributeRef(XmlNode* element, const char* name,
                                           std::string_view value) {
  // An empty value must not reach the pool with size 0: the library would
  // then measure it as a NUL-terminated text.
  XmlAttribute* attribute = value.empty()
                                ? doc_.allocate_attribute(name, "")
                                : doc_.allocate_attribute(name, value.data(), 0, value.size());
  element->append_attribute(attribute);
  return attribute;
}

XmlNode* findElement(const XmlDocument& doc, std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const XmlNode* level = &doc.root();
  for (;;) {
    const size_t slash = path.find('/');
    // For "Nvrx/Modules/Module" the rounds look for Nvrx, Modules and Module, each below the
    // element found before. With no slash left, substr(0, npos) is the rest of the path. There is
    // no backtracking: a first match without the wanted child gives null.
    XmlNode* found = firstChildElement(*level, path.substr(0, slash));
    if (found == nullptr || slash == std::string_view::npos) return found;
    path.remove_prefix(slash + 1);
    level = found;
  }
}

XmlNode* firstChildElement(const XmlNode& parent, std::string_view name) {
  return firstElementFrom(parent.first_node(), name);
}

XmlNode* nextSiblingElement(const XmlNode& node, std::string_view name) {
  // RapidXML's next_sibling() needs a node that has a parent, so node must be attached to a tree.
  return firstElementFrom(node.next_sibling(), name);
}

XmlAttribute* findAttribute(const XmlNode& element, std::string_view name) {
  for (XmlAttribute* a = element.first_attribute(); a != nullptr; a = a->next_attribute()) {
    if (sameName(a->name(), a->name_size(), name)) return a;
  }
  return nullptr;
}

bool getBoolAttribute(const XmlNode& element, std::string_view name, bool defaultValue) {
  const XmlAttribute* attribute = findAttribute(element, name);
  if (attribute == nullptr || attribute->value_size() == 0) return defaultValue;
  const std::string_view v = valueOf(*attribute);
  if (v.size() == 1) return v[0] != '0';
  if (v.size() == 5) {
    static constexpr char kFalse[] = "false";
    for (size_t i = 0; i < 5; ++i) {
      // Folds ASCII letters by hand, independent of the locale. "FaLsE" passes the five rounds;
      // "falsy" differs in the last one and reads as true.
      const char c = v[i] >= 'A' && v[i] <= 'Z' ? static_cast<char>(v[i] - 'A' + 'a') : v[i];
      if (c != kFalse[i]) return true;
    }
    return false;
  }
  return true;
}

std::optional<int32_t> parseIdAttribute(std::string_view value) {
  size_t i = 0;
  const bool negative = !value.empty() && value[0] == '-';
  if (negative) ++i;
  if (i >= value.size() || value[i] < '0' || value[i] > '9') return std::nullopt;
  int64_t magnitude = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (value[i] - '0');
    // 2147483648 is let through here because it is the magnitude of INT32_MIN; the sign decides
    // below. Testing after each digit also keeps the next multiplication far from overflowing
    // int64_t, however long the input is.
    if (magnitude > int64_t{INT32_MAX} + 1) return std::nullopt;
  }
  const int64_t n = negative ? -magnitude : magnitude;
  if (n > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(n);
}

NumberText::NumberText(int64_t value) {
  // The longest text, that of INT64_MIN, has 20 characters and fits the buffer, so the error code
  // needs no test. to_chars writes no NUL, hence the stored length.
  const auto result = std::to_chars(digits_, digits_ + sizeof(digits_), value);
  length_ = static_cast<size_t>(result.ptr - digits_);
}

std::string printXml(const XmlDocument& doc, XmlForm form) {
  const int flags = form == XmlForm::Compact ? rapidxml::print_no_indenting : 0;
  size_t count = 0;
  // Both passes need the same flags, or count would not match what is written.
  rapidxml::print(CountingIterator(&count), doc.root(), flags);
  std::string out;
  out.reserve(count);
  rapidxml::print(std::back_inserter(out), doc.root(), flags);
  return out;
}

}  // namespace dvr
