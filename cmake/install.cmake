# What `cmake --install` lays out, and the two Debian packages CPack makes of it.
#
#   appliance component (package zmx-updater): what an appliance image carries
#     bin/updater, bin/cksum, lib/libcorelib.a, include/corelib/*.h, lib/pkgconfig/corelib.pc, man8/updater.8
#   simulator component (package zmxsim): a developer's workstation
#     libexec/zmxsim/ (zmxsim, its sibling programs, the stand-ins, install.list, and the updater and
#     checksum tool that mkpatch puts into patches), bin/zmxsim -> ../libexec/zmxsim/zmxsim, man1/zmxsim.1
#
# The simulator finds its siblings beside its own resolved path, so the link on the PATH is enough.
include(GNUInstallDirs)

set(ZMX_SIM_LIBEXEC ${CMAKE_INSTALL_LIBEXECDIR}/zmxsim)

install(TARGETS updater cksum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT appliance)
install(TARGETS corelib ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT appliance)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/corelib/include/corelib DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT appliance FILES_MATCHING PATTERN "*.h")

# The library is static, so its users link its dependencies too: they are Requires, not Requires.private.
# The file finds the prefix from its own place, so it is right under any prefix and DESTDIR.
set(ZMX_VERSION 1.0.0)
set(ZMX_PC_REQUIRES "libsodium json-c icu-uc icu-i18n zlib")
file(RELATIVE_PATH ZMX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZMX_PC_TO_PREFIX "${ZMX_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/corelib.pc.in ${CMAKE_BINARY_DIR}/corelib.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/corelib.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT appliance)

install(FILES ${CMAKE_SOURCE_DIR}/man/updater.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT appliance)
install(FILES ${CMAKE_SOURCE_DIR}/man/zmxsim.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT simulator)

# Every program and preloaded library built under sim/ (new ones included without an edit here).
function(zmx_collect_executables dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(found)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    zmx_collect_executables(${sub} sub_found)
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
if(ZMX_APPLIANCE_ONLY)
  return()  # no simulator, no packages
endif()
zmx_collect_executables(${CMAKE_SOURCE_DIR}/sim ZMX_SIM_PROGRAMS)

install(TARGETS ${ZMX_SIM_PROGRAMS} RUNTIME DESTINATION ${ZMX_SIM_LIBEXEC} COMPONENT simulator
        LIBRARY DESTINATION ${ZMX_SIM_LIBEXEC} COMPONENT simulator NAMELINK_SKIP)
install(TARGETS updater cksum RUNTIME DESTINATION ${ZMX_SIM_LIBEXEC} COMPONENT simulator)
install(FILES ${CMAKE_SOURCE_DIR}/sim/standins/install.list DESTINATION ${ZMX_SIM_LIBEXEC} COMPONENT simulator)
file(RELATIVE_PATH ZMX_SIM_LINK_TARGET /${CMAKE_INSTALL_BINDIR} /${ZMX_SIM_LIBEXEC}/zmxsim)
install(CODE "
  set(link \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zmxsim\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"${ZMX_SIM_LINK_TARGET}\" \"\${link}\" SYMBOLIC)
  message(STATUS \"Installing: \${link} -> ${ZMX_SIM_LINK_TARGET}\")
" COMPONENT simulator)

# Debian packages: `cmake --build build --target package` (or `cpack` in the build folder).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zmx)
set(CPACK_PACKAGE_VENDOR "ZMX updater developers")
set(CPACK_PACKAGE_VERSION ${ZMX_VERSION})
set(CPACK_PACKAGE_CONTACT "ZMX updater developers <updater@zmx.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL appliance simulator)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# Library dependencies of the programs come from dpkg-shlibdeps; the rest are programs they run.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_APPLIANCE_PACKAGE_NAME zmx-updater)
set(CPACK_COMPONENT_APPLIANCE_DESCRIPTION
    "ZMX appliance update program, checksum tool and system library\n The updater applies an OS update to a ZMX storage appliance from an unpacked\n patch directory. The package also holds the appliance's checksum tool\n (/usr/bin/cksum, taking over the name from coreutils through a diversion)\n and the static system library with its headers and pkg-config file.")
# The programs the updater runs by path; the library's users also build against the -dev packages.
set(CPACK_DEBIAN_APPLIANCE_PACKAGE_DEPENDS "coreutils, grep, sed, mount, util-linux, fdisk, xz-utils, rsync")
set(CPACK_DEBIAN_APPLIANCE_PACKAGE_RECOMMENDS "libsodium-dev, libjson-c-dev, libicu-dev, zlib1g-dev, pkg-config")
set(CPACK_DEBIAN_APPLIANCE_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/appliance/preinst ${CMAKE_SOURCE_DIR}/packaging/appliance/postrm)
set(CPACK_DEBIAN_APPLIANCE_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_SIMULATOR_PACKAGE_NAME zmxsim)
set(CPACK_COMPONENT_SIMULATOR_DESCRIPTION
    "ZMX appliance simulator\n zmxsim lays out simulated ZMX appliances (x86 boot partitions, eMMC, MTD\n flash) and runs the real updater in them: loop-device disks, a FUSE flash\n and BIOS device, stand-ins for the appliance's programs and fault plans.\n It also builds, checks and dry-runs update patches.")
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_DEPENDS
    "fuse3, e2fsprogs, fdisk, xz-utils, tar, util-linux, mount, coreutils, kmod")
set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION devel)

include(CPack)
