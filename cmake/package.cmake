# The Linux install beyond the library and headers: giffilter.pc, the CMake package, the
# documentation, and the Debian package CPack makes of it all (cpack -G DEB in the build tree).
include(CMakePackageConfigHelpers)

set(GIFFILTER_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/giffilter)
# The package's files are read by everyone, whatever the installing user's umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# pkg-config. The prefix is the one of the install, not of the configure, so that
# `cmake --install build --prefix DIR` writes a file that points into DIR: the template is
# configured here with every value but the prefix, and again by the install with it.
set(GIFFILTER_PC_PREFIX "@CMAKE_INSTALL_PREFIX@")
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(GIFFILTER_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(GIFFILTER_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
configure_file(cmake/giffilter.pc.in ${PROJECT_BINARY_DIR}/giffilter.pc.in @ONLY)
install(CODE "configure_file(\"${PROJECT_BINARY_DIR}/giffilter.pc.in\" \"${PROJECT_BINARY_DIR}/giffilter.pc\" @ONLY)")
install(FILES ${PROJECT_BINARY_DIR}/giffilter.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package: the imported target giffilter::giffilter, and a version file that accepts any
# 1.x request from a build of the same pointer size.
install(EXPORT giffilterTargets NAMESPACE giffilter:: DESTINATION ${GIFFILTER_CMAKE_DIR})
configure_package_config_file(cmake/giffilterConfig.cmake.in ${PROJECT_BINARY_DIR}/giffilterConfig.cmake
  INSTALL_DESTINATION ${GIFFILTER_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/giffilterConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/giffilterConfig.cmake ${PROJECT_BINARY_DIR}/giffilterConfigVersion.cmake
  DESTINATION ${GIFFILTER_CMAKE_DIR})

# Documentation: the README, the licence as Debian's `copyright` file, and a native package's
# change log, which Debian wants compressed; its newest entry must be this version.
file(STRINGS cmake/changelog GIFFILTER_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT GIFFILTER_CHANGELOG_TOP MATCHES "^giffilter \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/changelog has no entry for version ${PROJECT_VERSION} at its top")
endif()
configure_file(cmake/changelog ${PROJECT_BINARY_DIR}/doc/changelog COPYONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/doc/changelog.gz
  COMMAND gzip -9nkf changelog
  DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}/doc)
add_custom_target(giffilter_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/changelog.gz)
install(FILES README.md ${PROJECT_BINARY_DIR}/doc/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The tool links libimagequant (GPL-3.0+), which the copyright file has to say.
file(READ LICENSE GIFFILTER_LICENSE_TEXT)
file(READ cmake/copyright-tool.txt GIFFILTER_TOOL_LICENSE_NOTE)
file(WRITE ${PROJECT_BINARY_DIR}/doc/copyright "${GIFFILTER_LICENSE_TEXT}${GIFFILTER_TOOL_LICENSE_NOTE}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_SOURCE_DIR}/cmake/copyright-tool.txt)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package, written to packages/ in the build tree. It carries the library, its
# development files and the tool together; its dependencies come from the binaries.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME giffilter)
set(CPACK_PACKAGE_VENDOR "the giffilter developers")
set(CPACK_PACKAGE_CONTACT "the giffilter developers <giffilter@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "GIF image filter module for host applications")
# Lines of at most 80 characters, as Debian wants the extended description.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "A shared library that a host application loads to recognise GIF files, learn"
  "the size of a file's first image, decode that image into an 8-bit bitmap,"
  "write an 8-bit bitmap as a GIF87a file and fill a rectangle of a bitmap,"
  "through seven exported C functions."
  ""
  "The package holds the library, its C headers, pkg-config and CMake files, and"
  "the giffilter command-line tool, which converts GIF files to BMP or PNG, and"
  "PNG, BMP and JPEG files to GIF, through the module.")
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# A package with a public shared library declares it in a shlibs file and triggers ldconfig.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
file(WRITE ${PROJECT_BINARY_DIR}/debian/triggers "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/triggers)
include(CPack)
