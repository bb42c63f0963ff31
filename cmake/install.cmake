# Installation and the packages made from it (CPack). Two Debian packages:
# varnelmodbus (component base): the plug-in and the two platform libraries in
# a private folder (lib/varnelmodbus, found through the programs' RUNPATH),
# drvhost without the gateway, mbsim, the two headers a host needs, the docs,
# the copyright and changelog, and the man pages, compressed; it needs no
# MQTT library. varnelmodbus-gateway (component gateway): drvhost-gateway, the
# same drvhost with the gateway command linked in (and libmosquitto with it),
# the service, the example plant file and the gateway's documentation.
# The tarball holds both.
install(TARGETS varnelmodbus morrow tessel LIBRARY DESTINATION ${VARNEL_INSTALL_LIBDIR} COMPONENT base)
set_target_properties(varnelmodbus morrow tessel PROPERTIES INSTALL_RPATH "$ORIGIN")
if(VARNEL_GATEWAY)
  # The build tree's drvhost keeps the gateway (the tests run it); the
  # installed drvhost is linked with the command's stub instead, before the
  # archive that holds the gateway, so that neither the gateway's objects nor
  # libmosquitto are linked in (--as-needed drops the library's entry).
  add_executable(drvhost_base host/cli/main.cpp ${CMAKE_SOURCE_DIR}/host/gateway/NoGateway.cpp)
  target_link_libraries(drvhost_base PRIVATE drvhost_obj)
  target_include_directories(drvhost_base PRIVATE ${CMAKE_SOURCE_DIR}/host/gateway)
  target_link_options(drvhost_base PRIVATE -Wl,--as-needed)
  set_target_properties(drvhost_base PROPERTIES OUTPUT_NAME drvhost RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/base)
  add_dependencies(drvhost_base varnelmodbus)
  add_executable(drvhost_gateway host/cli/main.cpp)
  target_link_libraries(drvhost_gateway PRIVATE drvhost_obj)
  set_target_properties(drvhost_gateway PROPERTIES OUTPUT_NAME drvhost-gateway)
  add_dependencies(drvhost_gateway varnelmodbus)
  install(TARGETS drvhost_base mbsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT base)
  install(TARGETS drvhost_gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
  set(VARNEL_PACKAGE_PROGRAMS drvhost_base drvhost_gateway)
else()
  install(TARGETS drvhost mbsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT base)
  set(VARNEL_PACKAGE_PROGRAMS drvhost)
endif()
install(FILES contracts/driverapi.h contracts/morrow.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnelmodbus
        COMPONENT base)
set(VARNEL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/varnelmodbus)
install(FILES README.md docs/operations.md docs/physical-layers.md docs/mbsim.md DESTINATION ${VARNEL_DOCDIR}
        COMPONENT base)
install(FILES packaging/copyright DESTINATION ${VARNEL_DOCDIR} COMPONENT base)

find_program(GZIP gzip REQUIRED)
# gzip -9n: no name or time stamp inside, so a rebuild gives the same bytes.
function(varnel_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "gzip ${output}")
endfunction()
# The changelog is packed when the build is configured, so that packing needs no build target for it.
set(CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/changelog)
execute_process(COMMAND ${GZIP} -9nc ${CMAKE_SOURCE_DIR}/packaging/changelog OUTPUT_FILE ${CHANGELOG_GZ}
                RESULT_VARIABLE gzipResult)
if(NOT gzipResult EQUAL 0)
  message(FATAL_ERROR "gzip of packaging/changelog failed: ${gzipResult}")
endif()
install(FILES ${CHANGELOG_GZ} DESTINATION ${VARNEL_DOCDIR} COMPONENT base)

# Man pages. drvhost(1) is written as a page (docs/man/drvhost.1.in), its
# SETTINGS table filled from `drvhost keys`, which prints the driver's own
# parameter table, and the meanings of docs/man/drvhost-keys.txt
# (cmake/man_include.cmake); drvhost-gateway(1) is a link to it. mbsim(1)
# comes from mbsim's --help and --version with the written sections of
# docs/man/mbsim.h2m. A cross build runs the programs through its emulator,
# by a small wrapper.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(MAN_PAGES)
  foreach(program drvhost mbsim)
    set(${program}_RUNNER $<TARGET_FILE:${program}>)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
      set(${program}_RUNNER ${CMAKE_BINARY_DIR}/man/${program})
      file(GENERATE OUTPUT ${${program}_RUNNER} CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${program}> \"$@\"\n"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()

  set(keys ${CMAKE_BINARY_DIR}/man/drvhost.keys)
  add_custom_command(OUTPUT ${keys}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${drvhost_RUNNER} keys > ${keys}
    DEPENDS drvhost varnelmodbus
    COMMENT "setting keys of the driver")
  set(page ${CMAKE_BINARY_DIR}/man/drvhost.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -DIN=${CMAKE_SOURCE_DIR}/docs/man/drvhost.1.in -DKEYS=${keys}
            -DMEANINGS=${CMAKE_SOURCE_DIR}/docs/man/drvhost-keys.txt -DCHANGELOG=${CMAKE_SOURCE_DIR}/packaging/changelog
            -DVERSION=${PROJECT_VERSION} -DOUT=${page} -P ${CMAKE_SOURCE_DIR}/cmake/man_include.cmake
    DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/drvhost.1.in ${keys} ${CMAKE_SOURCE_DIR}/docs/man/drvhost-keys.txt
            ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/cmake/man_include.cmake
    COMMENT "man page drvhost(1)")
  varnel_gzip(${page} ${page}.gz)
  list(APPEND MAN_PAGES ${page}.gz)

  set(page ${CMAKE_BINARY_DIR}/man/mbsim.1)
  add_custom_command(OUTPUT ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=Modbus slave simulator"
            --include=${CMAKE_SOURCE_DIR}/docs/man/mbsim.h2m --output=${page} ${mbsim_RUNNER}
    DEPENDS mbsim ${CMAKE_SOURCE_DIR}/docs/man/mbsim.h2m
    COMMENT "man page mbsim(1)")
  varnel_gzip(${page} ${page}.gz)
  list(APPEND MAN_PAGES ${page}.gz)

  add_custom_target(man_pages ALL DEPENDS ${MAN_PAGES})
  install(FILES ${MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT base)
  if(VARNEL_GATEWAY)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/man)
    file(CREATE_LINK drvhost.1.gz ${CMAKE_BINARY_DIR}/man/drvhost-gateway.1.gz SYMBOLIC)
    install(FILES ${CMAKE_BINARY_DIR}/man/drvhost-gateway.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
            COMPONENT gateway)
  endif()
else()
  message(WARNING "help2man not found: no man pages (scripts/install-deps.sh installs it)")
endif()

# Debian's name of the architecture the build is for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|armv7.*)$")
  set(VARNEL_DEB_ARCH armhf)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "mipsel")
  set(VARNEL_DEB_ARCH mipsel)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(VARNEL_DEB_ARCH amd64)
else()
  set(VARNEL_DEB_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB TGZ)
set(CPACK_PACKAGE_NAME varnelmodbus)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Varnel")
set(CPACK_PACKAGE_CONTACT "Varnel driver kit maintainers <drivers@varnel.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Modbus master driver plug-in, platform libraries, drvhost and mbsim")
set(CPACK_PACKAGE_FILE_NAME varnelmodbus-${PROJECT_VERSION}-${VARNEL_DEB_ARCH})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VARNEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# One .deb per component, named NAME_VERSION_ARCH.deb; the tarball holds all.
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_BASE_PACKAGE_NAME varnelmodbus)
# The first line is the synopsis (cmake/cpack_per_generator.cmake keeps CPack from adding another).
set(CPACK_DEBIAN_BASE_DESCRIPTION "Modbus master driver plug-in, platform libraries, drvhost and mbsim
A Modbus master driver plug-in for RTU, ASCII and TCP framings over serial
lines and Ethernet, the value runtime and kit services libraries it links
against, the drvhost command-line host (read, write, watch, scan, poll) and
the mbsim slave simulator. The MQTT gateway is in varnelmodbus-gateway.")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME varnelmodbus-gateway)
set(CPACK_DEBIAN_GATEWAY_DESCRIPTION "Modbus devices of a plant polled and published to MQTT
drvhost-gateway is drvhost with its gateway command: the devices of a plant
file polled side by side, their values published to an MQTT broker and
written from it, with a metrics page; and a systemd service for it.")
set(CPACK_DEBIAN_BASE_PACKAGE_SUGGESTS varnelmodbus-gateway)
if(VARNEL_GATEWAY)
  set(CPACK_COMPONENTS_ALL base gateway)
  # The gateway package's documentation folder is the base package's.
  file(CREATE_LINK varnelmodbus ${CMAKE_BINARY_DIR}/packaging/varnelmodbus-gateway SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/varnelmodbus-gateway DESTINATION ${CMAKE_INSTALL_DATADIR}/doc
          COMPONENT gateway)
else()
  set(CPACK_COMPONENTS_ALL base)
endif()
# The .deb's binaries are stripped by splitting their symbols into a -dbgsym
# package per .deb (NAME-dbgsym_VERSION_ARCH.ddeb), which
# packaging/dbgsym.cmake completes after packing; the tarball's are stripped.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_SOURCE_DIR}/packaging/dbgsym.cmake)
# Depends come from the binaries when packing (packaging/depends.cmake, for
# the cross builds too): the files each package holds, as built.
set(CPACK_VARNEL_READELF ${CMAKE_READELF})
set(CPACK_VARNEL_SOURCE_DIR ${CMAKE_SOURCE_DIR})
set(CPACK_VARNEL_PRIVATE_LIBS libvarnelmodbus.so libmorrow.so libtessel.so)
set(CPACK_VARNEL_BASE_FILES ${CMAKE_BINARY_DIR}/mbsim ${CMAKE_BINARY_DIR}/libvarnelmodbus.so
                            ${CMAKE_BINARY_DIR}/libmorrow.so ${CMAKE_BINARY_DIR}/libtessel.so)
if(VARNEL_GATEWAY)
  list(APPEND CPACK_VARNEL_BASE_FILES ${CMAKE_BINARY_DIR}/base/drvhost)
  set(CPACK_VARNEL_GATEWAY_FILES ${CMAKE_BINARY_DIR}/drvhost-gateway)
else()
  list(APPEND CPACK_VARNEL_BASE_FILES ${CMAKE_BINARY_DIR}/drvhost)
endif()
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The tarball unpacks into one folder holding bin/, lib/ and share/.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_per_generator.cmake)
include(CPack)
# What the packages hold, for `make package` and the cross builds.
add_custom_target(package_programs DEPENDS varnelmodbus mbsim ${VARNEL_PACKAGE_PROGRAMS})
if(TARGET man_pages)
  add_dependencies(package_programs man_pages)
endif()
