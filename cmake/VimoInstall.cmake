# Installation of the deliverables: the two libraries with their public headers (and the
# libraries of platform/ they expose, which stand in for outside libraries), the Python module,
# the five programs (programs/CMakeLists.txt), the configuration store's tool qev-config with the
# seed documents (share/qev-vimo/seeds), and a CMake package "qev-vimo":
#
#   find_package(qev-vimo REQUIRED)
#   target_link_libraries(app PRIVATE qev::qev-services-vimo-client)
#
# Public headers of every installed library land in one directory, include/qev-vimo.

set(VIMO_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/qev-vimo)
set(VIMO_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/qev-vimo)
set(VIMO_INSTALL_PYTHONDIR ${CMAKE_INSTALL_LIBDIR}/qev-vimo/python CACHE STRING
    "Where the Python modules are installed, relative to the prefix")

set(VIMO_EXPORTED_LIBRARIES
  kesh-common kesh qev-services-error qev-services-common qev-services-log-client
  qev-services-config-client qev-services-storage qev-redis
  qev-services-vimo-config-gen-classes qev-services-vimo-client)

# Each library's public include directories: used as they are in the build tree, installed into
# the one header directory.
foreach(library ${VIMO_EXPORTED_LIBRARIES})
  get_target_property(directories ${library} INTERFACE_INCLUDE_DIRECTORIES)
  set(interface "")
  foreach(directory ${directories})
    list(APPEND interface "$<BUILD_INTERFACE:${directory}>")
    install(DIRECTORY ${directory}/ DESTINATION ${VIMO_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
  endforeach()
  list(APPEND interface "$<INSTALL_INTERFACE:${VIMO_INSTALL_INCLUDEDIR}>")
  set_target_properties(${library} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${interface}")
endforeach()

# Callers compile the library's header code: they need the build's one Boost.Thread setting.
target_compile_definitions(qev-services-vimo-client INTERFACE $<INSTALL_INTERFACE:BOOST_THREAD_VERSION=5>)

# Installed programs and libraries find the libraries beside them.
set_target_properties(${VIMO_EXPORTED_LIBRARIES} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${VIMO_EXPORTED_LIBRARIES} EXPORT qev-vimo-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(EXPORT qev-vimo-targets NAMESPACE qev:: DESTINATION ${VIMO_INSTALL_CMAKEDIR})

include(CMakePackageConfigHelpers)
configure_package_config_file(cmake/qev-vimo-config.cmake.in ${CMAKE_BINARY_DIR}/qev-vimo-config.cmake
                              INSTALL_DESTINATION ${VIMO_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/qev-vimo-config-version.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/qev-vimo-config.cmake ${CMAKE_BINARY_DIR}/qev-vimo-config-version.cmake
        DESTINATION ${VIMO_INSTALL_CMAKEDIR})

# An installation seeds and edits its configuration store without the source tree.
set(VIMO_INSTALL_SEEDSDIR ${CMAKE_INSTALL_DATADIR}/qev-vimo/seeds)
set_target_properties(qev-config PROPERTIES INSTALL_RPATH "$ORIGIN/${VIMO_BIN_TO_LIB}")
install(TARGETS qev-config RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/config-client/seeds/nodes
                  ${PROJECT_SOURCE_DIR}/platform/config-client/seeds/metadata
        DESTINATION ${VIMO_INSTALL_SEEDSDIR})

if(VIMO_BUILD_PYTHON)
  set(python_modules QevVimoPyB QevConfigClientPyB QevErrorPyB)
  file(RELATIVE_PATH python_to_lib ${CMAKE_INSTALL_PREFIX}/${VIMO_INSTALL_PYTHONDIR}
       ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(${python_modules} PROPERTIES INSTALL_RPATH "$ORIGIN/${python_to_lib}")
  install(TARGETS ${python_modules} LIBRARY DESTINATION ${VIMO_INSTALL_PYTHONDIR})
endif()

# A tiny program built against an installation in a temporary prefix; then the installation,
# copied elsewhere, seeds its store and runs the programs against a Redis of its own.
add_test(NAME vimo_install_test
         COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
                 -DWORK_DIR=${CMAKE_BINARY_DIR}/install-test -DSEEDS_DIR=${VIMO_INSTALL_SEEDSDIR}
                 -DPYTHON=${Python3_EXECUTABLE} -DPYTHON_DIR=$<$<BOOL:${VIMO_BUILD_PYTHON}>:${VIMO_INSTALL_PYTHONDIR}> -P ${PROJECT_SOURCE_DIR}/cmake/InstallTest.cmake)
# Its Redis takes a free port whatever VIMO_SERVICES_FIRST_PORT says (that names the suite's
# services, whose ports are taken): a value no start accepts shows that it is not used.
set_tests_properties(vimo_install_test PROPERTIES LABELS "e2e;redis" TIMEOUT 600
                     ENVIRONMENT VIMO_SERVICES_FIRST_PORT=1)
