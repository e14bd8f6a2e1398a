# The shared and the static library, both made from the layers' object files.
#
# Neither exports the build settings of the layers (zk_common carries include
# paths into the source tree, warning flags and -Werror): the shared library
# links zk_common privately, the static one (made of compiled objects only)
# not at all, and both publish nothing but the public header's directory. The
# static library names instead the libraries its objects need at link time:
# METIS when the partitioner was built with it, MPFR, GMP (C and C++),
# threads, the C++ runtime and libm, so that a C program links it with a C
# compiler driver.
add_library(zelkfhe SHARED ${ZK_ALL_OBJECTS})
target_link_libraries(zelkfhe PRIVATE zk_common)
target_include_directories(zelkfhe PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
set_target_properties(zelkfhe PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

add_library(zelkfhe_static STATIC ${ZK_ALL_OBJECTS})
if(ZK_HAVE_METIS)
  target_link_libraries(zelkfhe_static INTERFACE
    $<BUILD_INTERFACE:${METIS_LIBRARY}> $<INSTALL_INTERFACE:metis>)
endif()
target_link_libraries(zelkfhe_static INTERFACE
  $<BUILD_INTERFACE:${MPFR_LIBRARY} ${GMPXX_LIBRARY} ${GMP_LIBRARY}>
  $<INSTALL_INTERFACE:mpfr gmpxx gmp>
  Threads::Threads stdc++ m)
target_include_directories(zelkfhe_static PUBLIC
  $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include> $<INSTALL_INTERFACE:include>)
set_target_properties(zelkfhe_static PROPERTIES OUTPUT_NAME zelkfhe)

# The names an installed package offers, also inside a parent project.
add_library(zelkfhe::zelkfhe ALIAS zelkfhe)
add_library(zelkfhe::zelkfhe_static ALIAS zelkfhe_static)

# Libraries a static link needs after libzelkfhe.a (pkg-config Libs.private,
# README): kept in one place with the list above.
set(ZELKFHE_STATIC_LIBS "-lmpfr -lgmpxx -lgmp -pthread -lstdc++ -lm")
if(ZK_HAVE_METIS)
  string(PREPEND ZELKFHE_STATIC_LIBS "-lmetis ")
endif()
