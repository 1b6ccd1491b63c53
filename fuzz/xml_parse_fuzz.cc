// Any bytes as an XML document: parse, look up, read every attribute, print
// both forms and parse the printed text again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "config/xml.h"

namespace {

// Reads every attribute of every element; returns the deepest nesting seen.
int readEverything(const dvr::XmlNode& top) {
  const dvr::XmlNode* node = top.first_node();
  int depth = 1;
  int deepest = node != nullptr ? 1 : 0;
  while (node != nullptr) {
    for (const dvr::XmlAttribute* a = node->first_attribute(); a != nullptr;
         a = a->next_attribute()) {
      (void)dvr::parseIdAttribute(dvr::valueOf(*a));
      (void)dvr::getBoolAttribute(*node, {a->name(), a->name_size()}, true);
    }
    if (node->first_node() != nullptr) {
      node = node->first_node();
      if (++depth > deepest) deepest = depth;
      continue;
    }
    while (node != nullptr && node->next_sibling() == nullptr) {
      node = node->parent();
      --depth;
      if (node == &top) node = nullptr;
    }
    if (node != nullptr) node = node->next_sibling();
  }
  return deepest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string original(reinterpret_cast<const char*>(data), size);
  dvr::XmlDocument doc;
  try {
    doc.parse(reinterpret_cast<const char*>(data), size);
  } catch (const std::exception&) {
    return 0;
  }
  if (std::string(reinterpret_cast<const char*>(data), size) != original) std::abort();

  for (const char* path : {"Nvrx", "Nvrx/Memory", "Nvrx/Modules/Module", "Nvrx/Modules/Module/Plugin",
                           "Nvrx/Product/"}) {
    if (const dvr::XmlNode* e = dvr::findElement(doc, path)) {
      (void)dvr::getBoolAttribute(*e, "Throttling", true);
      if (const dvr::XmlAttribute* id = dvr::findAttribute(*e, "ID")) {
        (void)dvr::parseIdAttribute(dvr::valueOf(*id));
      }
    }
  }
  // The depth check before parsing must never let a deeper document through.
  if (readEverything(doc.root()) > dvr::kMaxXmlDepth) std::abort();

  const std::string indented = dvr::printXml(doc, dvr::XmlForm::Indented);
  const std::string compact = dvr::printXml(doc, dvr::XmlForm::Compact);
  dvr::XmlDocument again;
  try {
    again.parse(compact);
  } catch (const std::exception&) {
  }
  return 0;
}
