# Installation (GNUInstallDirs) and the packages made from it (CPack): the
# plug-in beside the two platform libraries, the programs, the two headers a
# host needs, the docs and the man pages.
install(TARGETS varnelmodbus morrow tessel LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
set_target_properties(varnelmodbus morrow tessel PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS drvhost mbsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES contracts/driverapi.h contracts/morrow.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnelmodbus)
install(FILES README.md docs/operations.md docs/physical-layers.md docs/mbsim.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Man pages from each program's --help and --version. A cross build runs the
# program through its emulator, by a small wrapper help2man can call.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(MAN_PAGES)
  set(drvhost_NAME "host for the Varnel Modbus driver plug-in: read, write and poll tags")
  set(mbsim_NAME "Modbus slave simulator")
  foreach(program drvhost mbsim)
    set(runner $<TARGET_FILE:${program}>)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
      set(runner ${CMAKE_BINARY_DIR}/man/${program})
      file(GENERATE OUTPUT ${runner} CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${program}> \"$@\"\n"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=${${program}_NAME}" --output=${page} ${runner}
      DEPENDS ${program}
      COMMENT "man page ${program}(1)")
    list(APPEND MAN_PAGES ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${MAN_PAGES})
  install(FILES ${MAN_PAGES} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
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
set(CPACK_DEBIAN_FILE_NAME varnelmodbus_${PROJECT_VERSION}_${VARNEL_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VARNEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# dpkg-shlibdeps cannot look into the cross builds' libraries; the C and C++
# runtimes, OpenSSL 3 (the TLS transport) and libmosquitto (the gateway) are all the deliverables need.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libssl3, libmosquitto1")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
include(CPack)
