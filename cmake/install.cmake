# Install rules: the mcgrab tool, the libraries mcast and mcg (shared with a
# versioned SONAME, and static), their public headers under
# include/mcgrab, pkg-config files, a CMake package and the man pages.
# Included from the top-level CMakeLists.txt after every target exists.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MCGRAB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mcgrab CACHE STRING
    "Where the CMake package files of mcgrab go, relative to the prefix")
set(MCGRAB_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig CACHE STRING
    "Where the pkg-config files of mcgrab go, relative to the prefix")
mark_as_advanced(MCGRAB_CMAKE_DIR MCGRAB_PKGCONFIG_DIR)

# ---- Tool, libraries, headers --------------------------------------------
install(TARGETS mcgrab
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)

install(TARGETS mcast mcg
        EXPORT mcgrabTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
                NAMELINK_COMPONENT development)
install(TARGETS mcast_static mcg_static
        EXPORT mcgrabTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)

install(FILES ${PROJECT_SOURCE_DIR}/transport/include/mcast.h
              ${PROJECT_SOURCE_DIR}/group_address/include/mcg.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/mcgrab COMPONENT development)

# ---- CMake package: find_package(mcgrab) gives mcgrab::mcast,
# mcgrab::mcast_static, mcgrab::mcg and mcgrab::mcg_static.
install(EXPORT mcgrabTargets
        NAMESPACE mcgrab::
        FILE mcgrabTargets.cmake
        DESTINATION ${MCGRAB_CMAKE_DIR} COMPONENT development)
configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/mcgrabConfig.cmake.in
  ${PROJECT_BINARY_DIR}/cmake/mcgrabConfig.cmake
  INSTALL_DESTINATION ${MCGRAB_CMAKE_DIR})
write_basic_package_version_file(
  ${PROJECT_BINARY_DIR}/cmake/mcgrabConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/cmake/mcgrabConfig.cmake
              ${PROJECT_BINARY_DIR}/cmake/mcgrabConfigVersion.cmake
        DESTINATION ${MCGRAB_CMAKE_DIR} COMPONENT development)

# ---- pkg-config: mcast.pc and mcg.pc ---------------------------------------
# The files carry absolute paths, so they are written when the install runs,
# with the prefix of that install (cmake --install --prefix, or the
# packaging prefix of cpack).
function(mcgrab_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
mcgrab_pc_dir(MCGRAB_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
mcgrab_pc_dir(MCGRAB_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")

# The libraries are written in C++: a program that links a static copy from
# C needs the C++ runtime as well.
set(MCGRAB_PC_CXX_RUNTIME "")
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
  set(MCGRAB_PC_CXX_RUNTIME "-lstdc++")
endif()

# The same for a C program that links the static targets with CMake.
if(MCGRAB_PC_CXX_RUNTIME)
  foreach(t mcast_static mcg_static)
    target_link_libraries(${t} INTERFACE "$<$<LINK_LANGUAGE:C>:stdc++>")
  endforeach()
endif()

set(pc_work ${PROJECT_BINARY_DIR}/pkgconfig)
foreach(pc mcast mcg)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    set(MCGRAB_PC_LIBDIR \"${MCGRAB_PC_LIBDIR}\")
    set(MCGRAB_PC_INCLUDEDIR \"${MCGRAB_PC_INCLUDEDIR}\")
    set(MCGRAB_PC_CXX_RUNTIME \"${MCGRAB_PC_CXX_RUNTIME}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in\" \"${pc_work}/${pc}.pc\" @ONLY)
    " COMPONENT development)
  install(FILES ${pc_work}/${pc}.pc
          DESTINATION ${MCGRAB_PKGCONFIG_DIR} COMPONENT development)
endforeach()

# ---- Man pages -------------------------------------------------------------
# Installed compressed when gzip is at hand, as Debian's policy wants them.
find_program(MCGRAB_GZIP gzip)
mark_as_advanced(MCGRAB_GZIP)
set(man_pages man1/mcgrab.1 man3/mcast.3 man3/mcg.3)
set(man_outputs "")
foreach(page ${man_pages})
  get_filename_component(section_dir ${page} DIRECTORY)
  get_filename_component(name ${page} NAME)
  set(src ${PROJECT_SOURCE_DIR}/man/${name})
  if(MCGRAB_GZIP)
    set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E copy ${src} ${PROJECT_BINARY_DIR}/man/${name}
      COMMAND ${MCGRAB_GZIP} -9nf ${PROJECT_BINARY_DIR}/man/${name}
      DEPENDS ${src}
      COMMENT "Compressing man page ${name}"
      VERBATIM)
    list(APPEND man_outputs ${out})
  else()
    set(out ${src})
  endif()
  install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir}
          COMPONENT runtime)

  # Every further name in the page's NAME section (the functions of a
  # library page) gets a link to the page, so that man 3 udp_read works.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  file(READ ${src} text)
  string(REGEX MATCH "\n\\.SH NAME\n([^\n]*\n)+" name_section "${text}")
  string(REGEX REPLACE "\\\\-.*" "" names "${name_section}")
  string(REGEX REPLACE "^\n\\.SH NAME\n" "" names "${names}")
  string(REGEX REPLACE "[ \t\n,]+" ";" names "${names}")
  get_filename_component(out_name ${out} NAME)
  get_filename_component(stem ${name} NAME_WE)
  get_filename_component(ext ${out_name} EXT)  # .3 or .3.gz
  set(link_dir ${PROJECT_BINARY_DIR}/man/links/${section_dir})
  file(MAKE_DIRECTORY ${link_dir})
  foreach(alias ${names})
    if(alias STREQUAL stem OR NOT alias MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      continue()
    endif()
    file(CREATE_LINK ${out_name} ${link_dir}/${alias}${ext} SYMBOLIC)
    install(FILES ${link_dir}/${alias}${ext}
            DESTINATION ${CMAKE_INSTALL_MANDIR}/${section_dir} COMPONENT runtime)
  endforeach()
endforeach()
if(man_outputs)
  add_custom_target(mcgrab_man ALL DEPENDS ${man_outputs})
endif()

# ---- systemd: the unit mcgrab@.service and its example configuration -------
# The unit goes into the system unit directory of pkg-config's systemd.pc
# when that lies under the install prefix, else into lib/systemd/system
# under the prefix (which systemd reads for /usr and /usr/local alike).  Its
# ExecStart names the installed tool, so it is written when the install
# runs, with the prefix of that install.
set(MCGRAB_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Where mcgrab@.service goes (default: systemd's unit directory under the prefix, \
else lib/systemd/system)")
set(MCGRAB_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples CACHE STRING
    "Where the example configuration of the unit goes, relative to the prefix")
mark_as_advanced(MCGRAB_SYSTEMD_UNIT_DIR MCGRAB_EXAMPLES_DIR)
set(unit_dir "${MCGRAB_SYSTEMD_UNIT_DIR}")
if(unit_dir STREQUAL "")
  set(unit_dir lib/systemd/system)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    pkg_get_variable(systemd_unit_dir systemd systemdsystemunitdir)
    if(IS_ABSOLUTE "${systemd_unit_dir}")
      file(RELATIVE_PATH rel "${CMAKE_INSTALL_PREFIX}" "${systemd_unit_dir}")
      if(NOT rel MATCHES "^\\.\\.")
        set(unit_dir "${rel}")
      endif()
    endif()
  endif()
endif()
set(unit_work ${PROJECT_BINARY_DIR}/systemd)
install(CODE "
  set(MCGRAB_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/mcgrab\")
  set(MCGRAB_EXAMPLE_CONF \"\${CMAKE_INSTALL_PREFIX}/${MCGRAB_EXAMPLES_DIR}/example.conf\")
  configure_file(\"${PROJECT_SOURCE_DIR}/systemd/mcgrab@.service.in\"
                 \"${unit_work}/mcgrab@.service\" @ONLY)
  " COMPONENT runtime)
install(FILES ${unit_work}/mcgrab@.service DESTINATION ${unit_dir} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/systemd/example.conf DESTINATION ${MCGRAB_EXAMPLES_DIR}
        COMPONENT runtime)

include(${CMAKE_CURRENT_LIST_DIR}/package.cmake)
