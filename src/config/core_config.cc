/*
 * Loads the start-up settings in two independent steps, so that trouble with one file does not
 * stop the other from being read. A step reads the text, parses it and only then stores values;
 * loadConfig catches what either step throws. applyModuleThresholds works on a parsed document and
 * takes each plugin's ID through moduleSlotOfId to the slot whose threshold it may change.
 */
#include "config/core_config.h"

#include <exception>

#include "config/file_store.h"
#include "log/log.h"

namespace dvr {
namespace {

// A missing attribute and an unparsable one both give no value, so callers skip the element in
// either case.
std::optional<int32_t> numberAttribute(const XmlNode& element, std::string_view name) {
  const XmlAttribute* attribute = findAttribute(element, name);
  if (attribute == nullptr) return std::nullopt;
  return parseIdAttribute(valueOf(*attribute));
}

void loadProduct(ProductInfo& product) {
  const std::string text = readXmlFile("product.xml");
  XmlDocument doc;
  doc.parse(text);
  // The first top-level element, whatever its name.
  const XmlNode* top = doc.root().first_node();
  while (top != nullptr && top->type() != rapidxml::node_element) top = top->next_sibling();
  if (top == nullptr) return;
  const XmlNode* element = firstChildElement(*top, "Product");
  if (element == nullptr) return;
  const XmlAttribute* family = findAttribute(*element, "Family");
  const XmlAttribute* version = findAttribute(*element, "Version");
  // Once a Product element exists, a missing attribute gives an empty name rather than keeping the
  // built-in one.
  product.family = family != nullptr ? std::string(valueOf(*family)) : std::string();
  product.version = version != nullptr ? std::string(valueOf(*version)) : std::string();
}

void loadCoreSettings(std::atomic<bool>& throttlingEnabled, LogThresholds& thresholds) {
  const std::string text = readXmlFile("core.xml");
  XmlDocument doc;
  doc.parse(text);
  if (const XmlNode* memory = findElement(doc, "Nvrx/Memory")) {
    // Without a Memory element the flag keeps its value; with one that lacks a usable Throttling
    // it is set to true.
    throttlingEnabled.store(getBoolAttribute(*memory, "Throttling", true));
  }
  applyModuleThresholds(doc, thresholds);
}

}  // namespace

std::optional<uint32_t> moduleSlotOfId(int32_t id) {
  // Must come first: bits 16..23 of this value are 0, which the test below refuses.
  if (id == INT32_MIN) return 0;
  // 327680 is 0x50000, which gives slot 5. The mask drops the top byte, so 0xFF08ABCD gives 8.
  const uint32_t slot = (static_cast<uint32_t>(id) >> 16) & 0xFFu;
  if (slot <= 1) return std::nullopt;
  return slot;
}

bool applyModuleThresholds(const XmlDocument& doc, LogThresholds& thresholds) {
  bool changed = false;
  for (const XmlNode* module = findElement(doc, "Nvrx/Modules/Module"); module != nullptr;
       module = nextSiblingElement(*module, "Module")) {
    for (const XmlNode* plugin = firstChildElement(*module, "Plugin"); plugin != nullptr;
         plugin = nextSiblingElement(*plugin, "Plugin")) {
      const std::optional<int32_t> id = numberAttribute(*plugin, "ID");
      if (!id) continue;
      const std::optional<uint32_t> slot = moduleSlotOfId(*id);
      if (!slot) continue;
      const std::optional<int32_t> level = numberAttribute(*plugin, "LogLevel");
      if (!level) continue;
      // Compared before clamping: 200 against a stored 100 is a change.
      if (*level != thresholds.raw(*slot)) {
        thresholds.set(*slot, clampThreshold(*level));
        changed = true;
      }
    }
  }
  return changed;
}

void loadConfig(ProductInfo& product, std::atomic<bool>& throttlingEnabled,
                LogThresholds& thresholds) {
  try {
    loadProduct(product);
  } catch (const std::exception&) {
    // A missing or broken product description leaves the built-in names.
  }
  try {
    loadCoreSettings(throttlingEnabled, thresholds);
  } catch (const std::exception& e) {
    logMessage(Error, "{}\nConfig defaulted", e.what());
  }
}

}  // namespace dvr
