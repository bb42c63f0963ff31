# Installation and the packages made from it (CPack): the plug-in and the two
# platform libraries in a private folder (lib/varnelmodbus, found through the
# programs' RUNPATH), the programs, the two headers a host needs, the docs,
# the copyright and changelog, and the man pages, compressed.
install(TARGETS varnelmodbus morrow tessel LIBRARY DESTINATION ${VARNEL_INSTALL_LIBDIR})
set_target_properties(varnelmodbus morrow tessel PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS drvhost mbsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES contracts/driverapi.h contracts/morrow.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/varnelmodbus)
set(VARNEL_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/varnelmodbus)
install(FILES README.md docs/operations.md docs/physical-layers.md docs/mbsim.md DESTINATION ${VARNEL_DOCDIR})
install(FILES packaging/copyright DESTINATION ${VARNEL_DOCDIR})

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
install(FILES ${CHANGELOG_GZ} DESTINATION ${VARNEL_DOCDIR})

# Man pages from each program's --help and --version with the written
# sections of docs/man/PROGRAM.h2m; drvhost's page lists the setting keys
# that `drvhost keys` prints from the driver's parameter table. A cross build
# runs the program through its emulator, by a small wrapper help2man can call.
find_program(HELP2MAN help2man)
if(HELP2MAN)
  set(MAN_PAGES)
  set(drvhost_NAME "host for the Varnel Modbus driver plug-in: read, write, watch, scan and poll tags")
  set(mbsim_NAME "Modbus slave simulator")
  foreach(program drvhost mbsim)
    set(runner $<TARGET_FILE:${program}>)
    if(CMAKE_CROSSCOMPILING_EMULATOR)
      string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
      set(runner ${CMAKE_BINARY_DIR}/man/${program})
      file(GENERATE OUTPUT ${runner} CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:${program}> \"$@\"\n"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    endif()
    set(written ${CMAKE_SOURCE_DIR}/docs/man/${program}.h2m)
    set(include ${CMAKE_BINARY_DIR}/man/${program}.h2m)
    set(keys "")
    set(keysDepends "")
    if(program STREQUAL "drvhost")
      set(keys ${CMAKE_BINARY_DIR}/man/drvhost.keys)
      add_custom_command(OUTPUT ${keys}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
        COMMAND ${runner} keys > ${keys}
        DEPENDS drvhost varnelmodbus
        COMMENT "setting keys of the driver")
      set(keysDepends ${keys})
    endif()
    add_custom_command(OUTPUT ${include}
      COMMAND ${CMAKE_COMMAND} -DIN=${written} -DKEYS=${keys} -DOUT=${include} -P ${CMAKE_SOURCE_DIR}/cmake/man_include.cmake
      DEPENDS ${written} ${keysDepends} ${CMAKE_SOURCE_DIR}/cmake/man_include.cmake)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${HELP2MAN} --no-info --no-discard-stderr --section=1 "--name=${${program}_NAME}"
              --include=${include} --output=${page} ${runner}
      DEPENDS ${program} ${include}
      COMMENT "man page ${program}(1)")
    varnel_gzip(${page} ${page}.gz)
    list(APPEND MAN_PAGES ${page}.gz)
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
set(CPACK_PACKAGE_DESCRIPTION
    "A Modbus master driver plug-in for RTU, ASCII and TCP framings over serial\n lines and Ethernet, the value runtime and kit services libraries it links\n against, the drvhost command-line host (read, write, watch, scan, poll) and\n the mbsim slave simulator.")
set(CPACK_PACKAGE_FILE_NAME varnelmodbus-${PROJECT_VERSION}-${VARNEL_DEB_ARCH})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME varnelmodbus_${PROJECT_VERSION}_${VARNEL_DEB_ARCH}.deb)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${VARNEL_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The .deb's binaries are stripped by splitting their symbols into the
# -dbgsym package (varnelmodbus-dbgsym_VERSION_ARCH.ddeb); the tarball's are stripped.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
# dpkg-shlibdeps cannot look into the cross builds' libraries; the C and C++
# runtimes, OpenSSL 3 (the TLS transport) and libmosquitto (the gateway) are all the deliverables need.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libssl3, libmosquitto1")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
# The tarball unpacks into one folder holding bin/, lib/ and share/.
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_SOURCE_DIR}/cmake/cpack_per_generator.cmake)
include(CPack)
