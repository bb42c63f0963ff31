# After packing (CPACK_POST_BUILD_SCRIPTS): each -dbgsym .ddeb as Debian's
# own are made. CPack lists its files in DEBIAN/md5sums by their paths in the
# build tree and gives it no documentation folder; here the md5sums name the
# installed paths, the symbol files are not executable, and
# /usr/share/doc/NAME-dbgsym is a link to the folder of
# the package it holds the symbols of (NAME, on which it depends with the same
# version), whose copyright and changelog it shares.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  get_filename_component(name ${package} NAME)
  set(root ${CPACK_TOPLEVEL_DIRECTORY}/dbgsym-fix/${name})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root})
  execute_process(COMMAND ${DPKG_DEB} -R ${package} ${root} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dbgsym: cannot unpack ${package}")
  endif()
  execute_process(COMMAND ${DPKG_DEB} -f ${package} Package OUTPUT_VARIABLE dbgsym OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "-dbgsym$" "" of "${dbgsym}")
  if(of STREQUAL dbgsym)
    message(FATAL_ERROR "dbgsym: ${package} holds no -dbgsym package (${dbgsym})")
  endif()

  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${root} ${root}/*)
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(md5sums "")
  foreach(file IN LISTS files)
    if(file MATCHES "\\.debug$")
      # Symbols, not programs.
      file(CHMOD ${root}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
    if(NOT IS_SYMLINK ${root}/${file})
      file(MD5 ${root}/${file} sum)
      string(APPEND md5sums "${sum}  ${file}\n")
    endif()
  endforeach()
  file(WRITE ${root}/DEBIAN/md5sums "${md5sums}")
  file(CHMOD ${root}/DEBIAN/md5sums PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  file(MAKE_DIRECTORY ${root}/usr/share/doc)
  file(CREATE_LINK ${of} ${root}/usr/share/doc/${dbgsym} SYMBOLIC)

  execute_process(COMMAND ${DPKG_DEB} --root-owner-group --build ${root} ${package} RESULT_VARIABLE rc
                  OUTPUT_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "dbgsym: cannot pack ${package} again")
  endif()
  file(REMOVE_RECURSE ${root})
  message(STATUS "dbgsym: ${name}: md5sums of the installed paths, /usr/share/doc/${dbgsym} -> ${of}")
endforeach()
