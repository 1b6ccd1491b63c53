# dvrcore_add_plugin(NAME [SOURCES] src...): a plugin for the dvrcore plugin
# host. Makes a MODULE library NAME.so (no "lib" prefix) built against the
# plugin interface (plugin_api.h, plugin.hpp) with hidden visibility, so that
# only the entry points the plugin exports by name are visible to the core.
function(dvrcore_add_plugin name)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE dvrcore::plugin_api)
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    C_VISIBILITY_PRESET hidden
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
endfunction()
