# Install rules and Debian packages (CPack), in four components:
#   runtime  the core, the development supervisor devsup, the production
#            supervisor, the logging plugin LogPI and the identity script
#            (package dvrcore)
#   samples  the sample plugins and the test camera (package dvrcore-samples)
#   dev      headers, the CMake package, pkg-config files, the plugin test
#            harness and the example plugin project (package dvrcore-dev)
#   product  the recorder's plugins, the users command, the service, its
#            settings and maintainer scripts (package dvrcore-recorder)
#
# Installed layout (prefix P; /usr in the packages):
#   P/lib/dvrcore/dvrcore, P/lib/dvrcore/devsup   the programs
#   P/lib/dvrcore/dvrcore-supervisor               the service's supervisor
#   P/lib/dvrcore/plugins/*.so                     the plugins the core loads, found beside its
#                                                  canonical path: LogPI and the recorder's
#   P/lib/dvrcore/samples/*.so                     the sample plugins, which the core does not
#                                                  load; devsup --scratch adds them
#   P/bin/dvrcore, P/bin/devsup                    links to the programs
#   P/bin/dvrcore-user                             the console's users command
#   P/share/dvrcore/scripts/get_id.sh              the identity script the core runs from <cwd>/scripts
#   P/share/dvrcore/product.xml                    the product description the service's core reads
#   P/include/dvrcore/...                          plugin_api.h, plugin.hpp, testing/plugin_harness.h
#   P/lib/libdvrcore_testing.a                     the harness
#   P/lib/cmake/dvrcore/, P/lib/pkgconfig/         find_package(dvrcore), dvrcore-plugin.pc, dvrcore-testing.pc
#   P/share/doc/dvrcore-dev/examples/alarm_counter/ the example plugin project, to copy and build
# and in the packages only (packaging/cpack_stage.cmake adds them), outside
# the prefix: /lib/systemd/system/dvrcore.service, /etc/dvrcore/plugins.conf,
# and in each package /usr/share/doc/<package>/copyright and changelog.gz.

include(CMakePackageConfigHelpers)

# Installing (and cpack) takes what was built and builds nothing first, so
# that packages can be made from a build of the installed targets alone
# (scripts/kit_check.sh) instead of the whole tree with its tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(DVR_INSTALL_LIBEXEC lib/dvrcore)
set(DVR_INSTALL_PLUGINDIR lib/dvrcore/plugins)
set(DVR_INSTALL_SAMPLEDIR lib/dvrcore/samples)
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
install(TARGETS dvrcore-supervisor RUNTIME DESTINATION ${DVR_INSTALL_LIBEXEC} COMPONENT runtime)

# ---- samples: the run command's samples, and the test camera, which posts
# live video, audio and alarms for a plugin under test to receive.
# They go into a folder of their own: the installed core would load them
# beside the recorder's plugins from plugins/.
install(TARGETS echo search_provider search_requester testcam
        LIBRARY DESTINATION ${DVR_INSTALL_SAMPLEDIR} COMPONENT samples)

# ---- product: the recorder's plugins (camera.so only where FFmpeg was
# found, mqtt.so where libmosquitto was), and what the production supervisor
# and the users command add.
foreach(plugin camera recorder admin heartbeat motion mqtt)
  if(TARGET ${plugin})
    install(TARGETS ${plugin} LIBRARY DESTINATION ${DVR_INSTALL_PLUGINDIR} COMPONENT product)
  endif()
endforeach()
if(TARGET dvrcore-user)
  install(TARGETS dvrcore-user RUNTIME DESTINATION bin COMPONENT product)
endif()
configure_file(${PROJECT_SOURCE_DIR}/packaging/product.xml.in ${PROJECT_BINARY_DIR}/product.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/product.xml DESTINATION share/dvrcore COMPONENT product)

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
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch_host
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(deb_arch armhf)
else()
  execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT deb_arch)
    set(deb_arch amd64)
  endif()
endif()

set(DVR_PACKAGE_MAINTAINER "dvrcore developers <dvrcore@example.org>" CACHE STRING
    "Maintainer field of the Debian packages (name <address>)")
set(packaging ${PROJECT_SOURCE_DIR}/packaging)
# The changelog every package carries, compressed as Debian wants it (-n: no
# name or time stamp, so that the same sources make the same file).
configure_file(${packaging}/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog
                OUTPUT_FILE ${PROJECT_BINARY_DIR}/packaging/changelog.gz RESULT_VARIABLE gzip_status)
if(NOT gzip_status EQUAL 0)
  message(FATAL_ERROR "gzip failed on the packages' changelog")
endif()
set(DVR_PACKAGING_SOURCE ${packaging})
set(DVR_PACKAGING_BINARY ${PROJECT_BINARY_DIR}/packaging)
configure_file(${packaging}/cpack_stage.cmake.in ${PROJECT_BINARY_DIR}/packaging/cpack_stage.cmake @ONLY)
configure_file(${packaging}/cpack_project.cmake.in ${PROJECT_BINARY_DIR}/packaging/cpack_project.cmake @ONLY)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME dvrcore)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${DVR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL runtime samples dev product)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_project.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_BINARY_DIR}/packaging/cpack_stage.cmake)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME dvrcore)
set(CPACK_DEBIAN_SAMPLES_PACKAGE_NAME dvrcore-samples)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME dvrcore-dev)
set(CPACK_DEBIAN_PRODUCT_PACKAGE_NAME dvrcore-recorder)
# The libraries a package's programs and plugins link come from
# dpkg-shlibdeps, which maps each to its package and the least version the
# symbols used need (for armhf from the armhf libraries installed through
# multiarch: packaging/cpack_project.cmake). A package's own Depends below
# names only what no binary links.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SAMPLES_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PRODUCT_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_SAMPLES_PACKAGE_DEPENDS "dvrcore (= ${PROJECT_VERSION})")
# adduser makes the service's user in the maintainer scripts.
set(CPACK_DEBIAN_PRODUCT_PACKAGE_DEPENDS "dvrcore (= ${PROJECT_VERSION}), adduser")
# The kit is headers, CMake and pkg-config files and a static library with
# no dependency of its own at run time.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PRODUCT_PACKAGE_CONTROL_EXTRA
    ${packaging}/conffiles ${packaging}/postinst ${packaging}/prerm ${packaging}/postrm)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION
    "plugin-host core of a network video recorder\nThe core, which loads the recorder's functional modules as plugins, its\nsupervisors (devsup for development, dvrcore-supervisor for the service)\nand the logging plugin LogPI.")
set(CPACK_DEBIAN_SAMPLES_DESCRIPTION
    "sample plugins of the dvrcore plugin host\nThe echo plugin, the search provider and requester, and the test camera\ntestcam, which posts live video, audio and motion alarms. They are\ninstalled beside the core but not loaded by it: devsup --scratch adds\nthem to a scratch runtime folder.")
set(CPACK_DEBIAN_DEV_DESCRIPTION
    "plugin kit of the dvrcore plugin host\nHeaders, the CMake package, pkg-config files, the plugin test harness and\nthe example plugin project (in /usr/share/doc/dvrcore-dev/examples).")
set(CPACK_DEBIAN_PRODUCT_DESCRIPTION
    "network video recorder on the dvrcore plugin host\nThe recorder's plugins (network cameras over RTSP, the recorder with its\nstore, the web console), the users command dvrcore-user, and the service\ndvrcore.service, which runs the recorder as the system user dvrcore in\n/var/lib/dvrcore with its settings in /etc/dvrcore/plugins.conf.")
include(CPack)
