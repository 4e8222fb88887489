include(GNUInstallDirs)

# cobot_library(<name> SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INTERNAL])
# A shared library lib<name>.so whose headers are included as "<folder>/<header>.h"
# relative to backend/src. It is installed, with its public headers under include/<folder>/,
# and exported as cobot_backend::<name>. Public headers: the header named after each source
# (foo.cpp -> foo.h, where there is one) and every header of the folder that those include,
# directly or in turn, so the installed headers compile on their own; the others stay
# internal. INTERNAL libraries (test helpers) are neither installed nor exported.
function(cobot_library name)
  cmake_parse_arguments(ARG "INTERNAL" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/backend/src>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(ARG_INTERNAL)
    return()
  endif()

  set(headers "")
  foreach(source ${ARG_SOURCES})
    get_filename_component(stem ${source} NAME_WE)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.h)
      list(APPEND headers ${stem}.h)
    endif()
  endforeach()
  cobot_included_headers_(headers ${headers})
  # Installed libraries find each other in their own folder, wherever the prefix is.
  set_target_properties(${name} PROPERTIES INSTALL_RPATH "$ORIGIN")
  install(TARGETS ${name} EXPORT cobot_backend_targets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  cobot_install_headers_(${headers})
endfunction()

# cobot_header_library(<name>)
# A header-only library: every header of its folder is public, installed and exported like
# the compiled ones.
function(cobot_header_library name)
  add_library(${name} INTERFACE)
  target_include_directories(${name} INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/backend/src>
                                               $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(TARGETS ${name} EXPORT cobot_backend_targets)
  cobot_install_headers_(${headers})
endfunction()

# Sets <out> to the given headers of the current folder and every header of the folder that
# they include as "<folder>/...", directly or in turn. Read at configure time, which every
# scripts/build run does.
function(cobot_included_headers_ out)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/backend/src ${CMAKE_CURRENT_SOURCE_DIR})
  set(found "")
  set(pending ${ARGN})
  while(pending)
    list(POP_FRONT pending header)
    if(header IN_LIST found)
      continue()
    endif()
    list(APPEND found ${header})
    file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/${header} includes REGEX "^#include \"${folder}/[^\"]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"${folder}/([^\"]+)\".*" "\\1" included "${line}")
      if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${included})
        list(APPEND pending ${included})
      endif()
    endforeach()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Headers of the current folder go to include/<folder relative to backend/src>/, the layout
# they are included by; each once, though a neighbour library's header may include it too.
function(cobot_install_headers_)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/backend/src ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(installed GLOBAL PROPERTY COBOT_INSTALLED_HEADERS)
  foreach(header ${ARGN})
    if(NOT ${folder}/${header} IN_LIST installed)
      get_filename_component(subfolder ${header} DIRECTORY)
      install(FILES ${header} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder}/${subfolder})
      set_property(GLOBAL APPEND PROPERTY COBOT_INSTALLED_HEADERS ${folder}/${header})
    endif()
  endforeach()
endfunction()

# cobot_test(<name> SOURCES ... LIBS ... [LABELS ...])
# A GoogleTest executable registered with CTest. Label "threaded" marks tests that
# CI also runs under ThreadSanitizer.
function(cobot_test name)
  if(NOT COBOT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} cobot_test_main GTest::gtest Threads::Threads)
  # An empty LABELS value would swallow the next property name, so only pass it when set.
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT 300)
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()
