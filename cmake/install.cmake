# SPDX-License-Identifier: MIT
# Install rules: the tool and its man page, the codec as a static or shared
# library with its one public header, a CMake package (bmp::bmp) and a
# pkg-config file.
#
#   bin/pixneg                          share/man/man1/pixneg.1
#   lib/libbmp.a                        include/bmp/bmp.h
#     or, shared: lib/libbmp.so.1.1.0 and the links libbmp.so.1 (the
#     soname) and libbmp.so; on Windows bin/libbmp.dll, lib/libbmp.dll.a
#   lib/cmake/bmp/bmp{Config,ConfigVersion,Targets*}.cmake
#     and, with PIXNEG_STATIC_CODEC_TOO, both kinds: the shared files, then
#     lib/libbmp.a and lib/cmake/bmp/bmpStaticTargets*.cmake
#   lib/pkgconfig/bmp.pc
#
# "lib" stands for CMAKE_INSTALL_LIBDIR (lib/<multiarch> for a /usr prefix on
# Debian). The header goes into a directory of its own because "bmp.h" is too
# common a name for the top of an include directory. The shared library and
# its soname link are Runtime; the unversioned link that -lbmp finds is
# Development.
include(CMakePackageConfigHelpers)

set(BMP_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/bmp)

install(TARGETS pixneg
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/man/pixneg.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)

install(TARGETS bmp EXPORT bmpTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
    NAMELINK_COMPONENT Development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
# Built beside the shared codec (PIXNEG_STATIC_CODEC_TOO), the static one has
# an export set of its own that names it bmp::bmp too: bmpConfig.cmake
# includes one of the two files, as the consumer asks.
if(pixneg_static_codec_too)
  install(TARGETS bmp_static EXPORT bmpStaticTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  install(EXPORT bmpStaticTargets NAMESPACE bmp::
    DESTINATION ${BMP_CMAKE_DIR} COMPONENT Development)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/bmp/bmp.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/bmp COMPONENT Development)

install(EXPORT bmpTargets NAMESPACE bmp::
  DESTINATION ${BMP_CMAKE_DIR} COMPONENT Development)
# What bmpTargets.cmake holds, for bmpConfig.cmake's choice.
set(BMP_PACKAGE_KIND static)
if(bmp_type STREQUAL "SHARED_LIBRARY")
  set(BMP_PACKAGE_KIND shared)
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/bmpConfig.cmake.in
  ${PROJECT_BINARY_DIR}/bmpConfig.cmake
  INSTALL_DESTINATION ${BMP_CMAKE_DIR})
# The library and the tool share the project's version; the soname changes
# with its major number. A library is tied to the pointer size it was built
# for, which the version file checks.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/bmpConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/bmpConfig.cmake
  ${PROJECT_BINARY_DIR}/bmpConfigVersion.cmake
  DESTINATION ${BMP_CMAKE_DIR} COMPONENT Development)

# bmp.pc names absolute paths, and the prefix is only known for sure at
# install time (cmake --install --prefix overrides the configured one), so
# the file is generated then. Directories given relative to the prefix are
# written relative to ${prefix}; absolute ones as they are. file(INSTALL)
# puts DESTDIR in front of the destination, while the file itself names the
# final prefix, as a staged install needs.
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(BMP_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(BMP_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(bmp_pc_destination "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
else()
  set(bmp_pc_destination "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig")
endif()
# A shared library's consumers see BMP_SHARED, as through the CMake package.
# Beside it, the static library is linked with the same flags inside
# -Wl,-Bstatic: BMP_SHARED changes nothing outside Windows.
set(bmp_pc_kind static)
set(bmp_pc_cflags "")
if(bmp_type STREQUAL "SHARED_LIBRARY")
  set(bmp_pc_kind shared)
  set(bmp_pc_cflags " -DBMP_SHARED")
endif()
if(pixneg_static_codec_too)
  set(bmp_pc_kind "shared and static")
endif()
install(CODE "
  set(BMP_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(BMP_PC_LIBDIR [==[${BMP_PC_LIBDIR}]==])
  set(BMP_PC_INCLUDEDIR [==[${BMP_PC_INCLUDEDIR}]==])
  set(BMP_PC_VERSION [==[${PROJECT_VERSION}]==])
  set(BMP_PC_KIND [==[${bmp_pc_kind}]==])
  set(BMP_PC_CFLAGS [==[${bmp_pc_cflags}]==])
  configure_file([==[${PROJECT_SOURCE_DIR}/cmake/bmp.pc.in]==]
    [==[${PROJECT_BINARY_DIR}/pkgconfig/bmp.pc]==] @ONLY)
  file(INSTALL DESTINATION \"${bmp_pc_destination}\" TYPE FILE
    FILES [==[${PROJECT_BINARY_DIR}/pkgconfig/bmp.pc]==])
" COMPONENT Development)
