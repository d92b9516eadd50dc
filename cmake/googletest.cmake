# GoogleTest for the test suite: the machine's packaged libraries on a host build; for a cross build,
# built here from Debian's sources (/usr/src/googletest), since the host's libgtest cannot be linked
# into target programs. Either way the suite links GTest::gtest, GTest::gmock and GTest::gmock_main.
set(APPLIANCE_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources for cross builds")
option(APPLIANCE_GTEST_FROM_SOURCE "Build GoogleTest from APPLIANCE_GTEST_SOURCE_DIR" ${CMAKE_CROSSCOMPILING})

if(NOT APPLIANCE_GTEST_FROM_SOURCE)
  find_package(GTest REQUIRED)
  return()
endif()

if(NOT EXISTS ${APPLIANCE_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${APPLIANCE_GTEST_SOURCE_DIR} "
                      "(Debian package googletest)")
endif()

set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
# Third-party code: our warning-as-error setting is not its concern.
get_directory_property(appliance_saved_options COMPILE_OPTIONS)
set(appliance_gtest_options ${appliance_saved_options})
list(REMOVE_ITEM appliance_gtest_options -Werror)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${appliance_gtest_options}")
add_subdirectory(${APPLIANCE_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
set_directory_properties(PROPERTIES COMPILE_OPTIONS "${appliance_saved_options}")
