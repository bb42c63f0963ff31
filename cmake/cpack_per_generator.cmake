# The .deb installs under /usr; the tarball holds the tree itself under its one top folder.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX "")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  set(CPACK_STRIP_FILES ON)
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  # Each package's description starts with its own synopsis.
  unset(CPACK_PACKAGE_DESCRIPTION_SUMMARY)
  include(${CPACK_VARNEL_SOURCE_DIR}/packaging/depends.cmake)
  varnel_depends(CPACK_DEBIAN_BASE_PACKAGE_DEPENDS ${CPACK_VARNEL_READELF} "${CPACK_VARNEL_BASE_FILES}"
                 "${CPACK_VARNEL_PRIVATE_LIBS}" "")
  if(CPACK_VARNEL_GATEWAY_FILES)
    varnel_depends(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS ${CPACK_VARNEL_READELF} "${CPACK_VARNEL_GATEWAY_FILES}"
                   "${CPACK_VARNEL_PRIVATE_LIBS}" varnelmodbus)
  endif()
endif()
