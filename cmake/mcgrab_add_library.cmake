# mcgrab_add_library(<name> SOURCES <files...> MAP <version script>
#                    [OBJECTS <object libraries...>] [DEFINITIONS <defs...>]
#                    [LINK <libraries...>])
#
# Makes the library pair of one module from the sources of the calling
# directory, compiled once into the object library <name>_objects:
#   <name>         shared, VERSION and SOVERSION from the project version,
#                  exporting only what the version script <MAP> names;
#   <name>_static  static, with the same file name (lib<name>.a);
#   mcgrab::<name> and mcgrab::<name>_static, aliases for use in the tree
#                  under the names the installed CMake package gives them.
# The public headers are in include/ of the calling directory (installed
# under include/mcgrab); the directory itself is on the include path of the
# sources only.  OBJECTS names internal object libraries whose objects are
# built into both libraries (their usage requirements apply to the sources
# only).  LINK libraries are public dependencies of both; DEFINITIONS are
# private compile definitions.
function(mcgrab_add_library name)
  cmake_parse_arguments(L "" "MAP" "SOURCES;OBJECTS;DEFINITIONS;LINK" ${ARGN})
  if(NOT L_SOURCES OR NOT L_MAP OR L_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "mcgrab_add_library(${name}): SOURCES and MAP are required"
                        " (unknown arguments: ${L_UNPARSED_ARGUMENTS})")
  endif()
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set(public_includes
    $<BUILD_INTERFACE:${dir}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/mcgrab>)

  add_library(${name}_objects OBJECT ${L_SOURCES})
  target_include_directories(${name}_objects PUBLIC ${public_includes} PRIVATE ${dir})
  target_compile_definitions(${name}_objects PRIVATE ${L_DEFINITIONS})
  target_link_libraries(${name}_objects PUBLIC ${L_LINK}
                        PRIVATE ${L_OBJECTS} mcgrab_warnings)

  set(objects $<TARGET_OBJECTS:${name}_objects>)
  foreach(lib ${L_OBJECTS})
    list(APPEND objects $<TARGET_OBJECTS:${lib}>)
  endforeach()
  add_library(${name} SHARED ${objects})
  add_library(${name}_static STATIC ${objects})
  foreach(t ${name} ${name}_static)
    target_include_directories(${t} PUBLIC ${public_includes})
    target_link_libraries(${t} PUBLIC ${L_LINK})
  endforeach()

  set_target_properties(${name} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  # The shared library exports its C interface only.
  get_filename_component(map ${L_MAP} ABSOLUTE BASE_DIR ${dir})
  target_link_options(${name} PRIVATE -Wl,--version-script=${map})
  set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${map})
  set_target_properties(${name}_static PROPERTIES OUTPUT_NAME ${name})

  add_library(mcgrab::${name} ALIAS ${name})
  add_library(mcgrab::${name}_static ALIAS ${name}_static)
endfunction()
