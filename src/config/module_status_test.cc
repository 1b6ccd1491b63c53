/*
 * Compares whole printed documents with expected text, so element order, attribute order and
 * number formats are all fixed here. One test covers the smallest document in both print forms,
 * the other a mix of loaded and failed plugins with a supervisor. Both print the compact form
 * first, because removeProduct() changes the document for later prints.
 */
#include "config/module_status.h"

#include <string>

#include <gtest/gtest.h>

#include <dvrcore/plugin_api.h>

namespace dvr {
namespace {

// Usable in both print forms, since an element without children is printed on one line either way.
constexpr char kCorePlugin[] =
    "<Plugin ID=\"-2147483648\" Filename=\"dvrcore\" Opened=\"1\" LoadTimeMs=\"0\" "
    "OpenTimeMs=\"0\" OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>";

TEST(ModuleStatusTest, NoPluginsGivesCoreOnly) {
  // Nothing is set here, so the core's LogLevel is expected as -1.
  LogThresholds thresholds;
  ModuleStatusInputs in;
  in.executableName = "dvrcore";
  in.productFamily = "Lumetra";
  in.productVersion = "23.09.9.0";
  in.throttlingEnabled = false;
  in.thresholds = &thresholds;
  in.supervisorFilename = "lumetrad";  // without a version: no Library

  ModuleStatusDocument doc(in);
  const std::string modules =
      std::string("<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">"
                  "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"23.09.9.0\">") +
      kCorePlugin + "</Module></Modules>";
  EXPECT_EQ(doc.printCompact(),
            "<?xml?><Nvrx><Memory ID=\"-2147483648\" Throttling=\"0\"/>" + modules +
                "<Product Family=\"Lumetra\" Version=\"23.09.9.0\"/></Nvrx>");
  doc.removeProduct();
  EXPECT_EQ(doc.printIndented(),
            "<?xml?>\n<Nvrx>\n\t<Memory ID=\"-2147483648\" Throttling=\"0\"/>\n"
            "\t<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">\n"
            "\t\t<Module ID=\"-2147483648\" Name=\"Core\" Version=\"23.09.9.0\">\n\t\t\t" +
                std::string(kCorePlugin) + "\n\t\t</Module>\n\t</Modules>\n</Nvrx>\n\n");
}

TEST(ModuleStatusTest, LoadedFailedAndSupervisorInOrder) {
  LogThresholds thresholds;
  thresholds.set(5, 50);
  // Slot 0 serves the core itself and also the plugin loaded with the core address, so 75 appears
  // twice below.
  thresholds.set(0, 75);
  // The version and both error texts are referred to by the document, so they are kept apart from
  // the strings overwritten later.
  const std::string version = "23.09.9.0";
  const std::string error = "undefined symbol: x";
  const std::string empty;
  // Texts that are copied may change once the document is built.
  std::string exe = "dvrcore", camera = "Cam.so", noId = "NoId.so", bad = "Bad.plugin.so",
              noDot = "NoDot", supervisorFile = "lumetrad-bin", supervisorVersion = "4.1";

  ModuleStatusInputs in;
  in.executableName = exe;
  in.productFamily = "Fam";
  in.productVersion = version;
  in.thresholds = &thresholds;
  in.supervisorFilename = supervisorFile;
  in.supervisorVersion = supervisorVersion;
  // The address combines to 0xFF051234, whose plugin bits give ID 327680 and slot 5. Its 2999999
  // ns are cut to 2 ms.
  in.loaded.push_back({0x00050000u | 0xFF001234u, camera, 2'999'999, 5'000'000, 0});
  // With the core address the entry shares the core's ID. It adds 1999 ms of loading and 0 ms of
  // opening, so the totals become 2 + 1999 = 2001 and 5 + 0 = 5.
  in.loaded.push_back({lm::core::CoreAddress, noId, 1'999'999'999, 999'999, -7});
  in.failed.push_back({bad, 79, error});
  in.failed.push_back({noDot, 3, empty});

  ModuleStatusDocument doc(in);
  // Overwrites each string at its old length, so the characters change in the same storage. A view
  // kept by the document would then print '#'.
  for (std::string* s : {&exe, &camera, &noId, &bad, &noDot, &supervisorFile, &supervisorVersion}) {
    s->assign(s->size(), '#');
  }
  auto plugin = [](const char* id, const char* file, const char* load, const char* open,
                   const char* code, const char* level) {
    return std::string("<Plugin ID=\"") + id + "\" Filename=\"" + file +
           "\" Opened=\"1\" LoadTimeMs=\"" + load + "\" OpenTimeMs=\"" + open +
           "\" OpenCode=\"" + code + "\" LogLevel=\"" + level + "\" LogLevelDefault=\"-1\"/>";
  };
  const std::string expected =
      "<?xml?><Nvrx><Memory ID=\"-2147483648\" Throttling=\"1\"/>"
      "<Modules TotalLoadTimeMs=\"2001\" TotalOpenTimeMs=\"5\">"
      "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"23.09.9.0\">" +
      plugin("-2147483648", "dvrcore", "0", "0", "0", "75") +
      plugin("327680", "Cam.so", "2", "5", "0", "50") +
      plugin("-2147483648", "NoId.so", "1999", "0", "-7", "75") +
      "<Library Name=\"lumetrad\" Filename=\"lumetrad-bin\" Version=\"4.1\"/>" +
      plugin("1", "Bad.plugin.so", "0", "0", "79", "-1") +
      plugin("2", "NoDot", "0", "0", "3", "-1") +
      "</Module>"
      "<Module ID=\"1\" Name=\"Bad\" Version=\"undefined symbol: x\"/>"
      "<Module ID=\"2\" Name=\"NoDot\" Version=\"\"/>"
      "</Modules><Product Family=\"Fam\" Version=\"23.09.9.0\"/></Nvrx>";
  EXPECT_EQ(doc.printCompact(), expected);

  doc.removeProduct();
  const std::string indented = doc.printIndented();
  EXPECT_EQ(indented.find("<Product"), std::string::npos);
  // The searched text has 19 characters; starting 20 before the end leaves one more, the second of
  // the two closing newlines.
  EXPECT_EQ(indented.rfind("</Modules>\n</Nvrx>\n"), indented.size() - 20);
}

}  // namespace
}  // namespace dvr
