# Install rules and Debian packages (CPack), in three components:
#   runtime  the core, the development supervisor, the logging plugin LogPI
#            and the identity script (package dvrcore)
#   samples  the sample plugins and the test camera (package dvrcore-samples)
#   dev      headers, the CMake package, pkg-config files, the plugin test
#            harness and the example plugin project (package dvrcore-dev)
#
# Installed layout (prefix P; /usr in the packages):
#   P/lib/dvrcore/dvrcore, P/lib/dvrcore/devsup   the programs
#   P/lib/dvrcore/dvrcore-supervisor               the production supervisor (supervisor/)
#   P/lib/dvrcore/plugins/*.so                     plugins, found beside the core's canonical path
#   P/bin/dvrcore, P/bin/devsup                    links to the programs
#   P/share/dvrcore/scripts/get_id.sh              the identity script the core runs from <cwd>/scripts
#   P/include/dvrcore/...                          plugin_api.h, plugin.hpp, testing/plugin_harness.h
#   P/lib/libdvrcore_testing.a                     the harness
#   P/lib/cmake/dvrcore/, P/lib/pkgconfig/         find_package(dvrcore), dvrcore-plugin.pc, dvrcore-testing.pc
#   P/share/doc/dvrcore-dev/examples/alarm_counter/ the example plugin project, to copy and build

include(CMakePackageConfigHelpers)

# Installing (and cpack) takes what was built and builds nothing first, so
# that packages can be made from a build of the installed targets alone
# (scripts/kit_check.sh) instead of the whole tree with its tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(DVR_INSTALL_LIBEXEC lib/dvrcore)
set(DVR_INSTALL_PLUGINDIR lib/dvrcore/plugins)
set(DVR_INSTALL_CMAKEDIR lib/cmake/dvrcore)

# ---- runtime
install(TARGETS dvrcore devsup RUNTIME DESTINATION ${DVR_INSTALL_LIBEXEC} COMPONENT runtime)
install(TARGETS LogPI LIBRARY DESTINATION ${DVR_INSTALL_PLUGINDIR} COMPONENT runtime)
set(links_dir ${PROJECT_BINARY_DIR}/install-links)
file(MAKE_DIRECTORY ${links_dir})
foreach(program dvrcore devsup)
  file(CREATE_LINK ../${DVR_INSTALL_LIBEXEC}/${program} ${links_dir}/${program} SYMBOLIC)
  install(FILES ${links_dir}/${program} DESTINATION bin COMPONENT runtime)
endforeach()
install(PROGRAMS ${PROJECT_SOURCE_DIR}/samples/runtime/scripts/get_id.sh
        DESTINATION share/dvrcore/scripts COMPONENT runtime)

# ---- samples: the run command's samples, and the test camera, which posts
# live video, audio and alarms for a plugin under test to receive.
install(TARGETS echo search_provider search_requester testcam
        LIBRARY DESTINATION ${DVR_INSTALL_PLUGINDIR} COMPONENT samples)

# ---- dev
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/dvrcore DESTINATION include COMPONENT dev
        FILES_MATCHING PATTERN "*.h" PATTERN "*.hpp")
install(TARGETS dvrcore_plugin_api dvrcore_testing EXPORT dvrcoreTargets
        ARCHIVE DESTINATION lib COMPONENT dev)
install(EXPORT dvrcoreTargets NAMESPACE dvrcore:: DESTINATION ${DVR_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/dvrcoreConfig.cmake.in
  ${PROJECT_BINARY_DIR}/dvrcoreConfig.cmake
  INSTALL_DESTINATION ${DVR_INSTALL_CMAKEDIR}
  PATH_VARS DVR_INSTALL_PLUGINDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/dvrcoreConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/dvrcoreConfig.cmake ${PROJECT_BINARY_DIR}/dvrcoreConfigVersion.cmake
        ${PROJECT_SOURCE_DIR}/cmake/dvrcorePlugin.cmake
        DESTINATION ${DVR_INSTALL_CMAKEDIR} COMPONENT dev)
install(FILES ${PROJECT_SOURCE_DIR}/examples/alarm_counter/CMakeLists.txt
              ${PROJECT_SOURCE_DIR}/examples/alarm_counter/alarm_counter.cc
              ${PROJECT_SOURCE_DIR}/examples/alarm_counter/alarm_counter_test.cc
        DESTINATION share/doc/dvrcore-dev/examples/alarm_counter COMPONENT dev)
configure_file(${PROJECT_SOURCE_DIR}/cmake/dvrcore-plugin.pc.in ${PROJECT_BINARY_DIR}/dvrcore-plugin.pc @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/cmake/dvrcore-testing.pc.in ${PROJECT_BINARY_DIR}/dvrcore-testing.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/dvrcore-plugin.pc ${PROJECT_BINARY_DIR}/dvrcore-testing.pc
        DESTINATION lib/pkgconfig COMPONENT dev)

# ---- Debian packages: `cpack` in the build folder
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(deb_arch armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT deb_arch)
    set(deb_arch amd64)
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dvrcore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "dvrcore developers <dvrcore@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Plugin-host core of a network video recorder")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime samples dev)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME dvrcore)
set(CPACK_DEBIAN_SAMPLES_PACKAGE_NAME dvrcore-samples)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME dvrcore-dev)
# What the programs and plugins link: libc, libstdc++ (libgcc_s comes with it),
# libcrypto. fmt is compiled in (header-only).
# The production supervisor links libsystemd (sd_notify).
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.34), libstdc++6 (>= 12), libssl3 (>= 3.0.0), libsystemd0")
# The test camera encodes JPEG with libturbojpeg and checks its frames with
# libdeflate's CRC-32 (it uses none of the recorder store's SQLite part, so
# libsqlite3 is not linked). scripts/kit_check.sh holds this list against
# what the sample plugins link.
set(CPACK_DEBIAN_SAMPLES_PACKAGE_DEPENDS
    "dvrcore (= ${PROJECT_VERSION}), libc6 (>= 2.34), libstdc++6 (>= 12), libturbojpeg0, libdeflate0")
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "Plugin-host core of a network video recorder\n The core, the production supervisor dvrcore-supervisor, the development\n supervisor devsup and the logging plugin LogPI.")
set(CPACK_COMPONENT_SAMPLES_DESCRIPTION
    "Sample plugins of the dvrcore plugin host\n The echo plugin, the search provider and requester, and the test camera\n testcam, which posts live video, audio and motion alarms.")
set(CPACK_COMPONENT_DEV_DESCRIPTION
    "Plugin kit of the dvrcore plugin host\n Headers, the CMake package, pkg-config files, the plugin test harness and\n the example plugin project (in /usr/share/doc/dvrcore-dev/examples).")
include(CPack)
