# What `cmake --install` puts under the prefix:
#   include/zelkfhe.h
#   LIBDIR/libzelkfhe.so* and libzelkfhe.a
#   LIBDIR/cmake/zelkfhe/  zelkfheConfig.cmake, its version file and the
#                          exported targets zelkfhe::zelkfhe(_static)
#   LIBDIR/pkgconfig/zelkfhe.pc
#   lib/python3/dist-packages/zelkfhe/  the Python binding
#   bin/  the command-line tools, when they are built
#   share/doc/zelkfhe/  LICENSE, README.md
# Every path written into the installed files is relative to the prefix, so
# `cmake --install build --prefix P` may pick any P.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zelkfhe zelkfhe_static EXPORT zelkfheTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/zelkfhe.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES LICENSE README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The command-line tools, when built (tools/); installed, they find the
# library through a prefix-relative rpath.
foreach(t zelkfhe_tool zelkfhe_mpi)
  if(TARGET ${t})
    set_target_properties(${t} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# ---- CMake package
set(zk_cmakedir ${CMAKE_INSTALL_LIBDIR}/cmake/zelkfhe)
install(EXPORT zelkfheTargets NAMESPACE zelkfhe:: DESTINATION ${zk_cmakedir})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelkfheConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zelkfheConfig.cmake INSTALL_DESTINATION ${zk_cmakedir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zelkfheConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelkfheConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zelkfheConfigVersion.cmake DESTINATION ${zk_cmakedir})

# ---- pkg-config (prefix found from the .pc file's own place)
file(RELATIVE_PATH ZK_PC_TO_PREFIX /zk/${CMAKE_INSTALL_LIBDIR}/pkgconfig /zk)
string(REGEX REPLACE "/$" "" ZK_PC_TO_PREFIX "${ZK_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/zelkfhe.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zelkfhe.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelkfhe.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- Python binding: the package plus a module naming the shared library's
#      place relative to the package directory.
set(zk_pydir lib/python3/dist-packages/zelkfhe)
file(RELATIVE_PATH zk_py_to_lib /zk/${zk_pydir} /zk/${CMAKE_INSTALL_LIBDIR})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py
  "# Written by the install step: where the shared library lies.\n"
  "LIBRARY = \"${zk_py_to_lib}/libzelkfhe.so.${PROJECT_VERSION_MAJOR}\"\n")
install(DIRECTORY python/zelkfhe/ DESTINATION ${zk_pydir}
  FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_installed.py DESTINATION ${zk_pydir})
