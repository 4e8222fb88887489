include(GNUInstallDirs)

# cobot_library(<name> SOURCES ... [HEADERS ...] [PUBLIC_LIBS ...] [PRIVATE_LIBS ...] [INTERNAL])
# A shared library lib<name>.so whose headers are included as "<folder>/<header>.h"
# relative to backend/src. It is installed, with its public headers under include/<folder>/,
# and exported as cobot_backend::<name>. Public headers: the header named after each source
# (foo.cpp -> foo.h, where there is one) and those listed in HEADERS, which public headers
# include in turn; every other header of the folder stays internal. INTERNAL libraries
# (test helpers) are neither installed nor exported.
function(cobot_library name)
  cmake_parse_arguments(ARG "INTERNAL" "" "SOURCES;HEADERS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${name} SHARED ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/backend/src>
                                            $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  if(ARG_INTERNAL)
    return()
  endif()

  set(headers ${ARG_HEADERS})
  foreach(source ${ARG_SOURCES})
    get_filename_component(stem ${source} NAME_WE)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${stem}.h)
      list(APPEND headers ${stem}.h)
    endif()
  endforeach()
  list(REMOVE_DUPLICATES headers)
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
  file(GLOB headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  install(TARGETS ${name} EXPORT cobot_backend_targets)
  cobot_install_headers_(${headers})
endfunction()

# Headers of the current folder go to include/<folder relative to backend/src>/, the layout
# they are included by.
function(cobot_install_headers_)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR}/backend/src ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARGN)
    install(FILES ${ARGN} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${folder})
  endif()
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
