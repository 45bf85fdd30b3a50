# The vorkel R package (kernels/): installed into build/rlib with R CMD INSTALL,
# and tested there (testthat), for its exports (nm -D) and with R CMD check.
find_program(VORKEL_R R REQUIRED)
find_program(VORKEL_RSCRIPT Rscript REQUIRED)
find_program(VORKEL_BASH bash REQUIRED)

set(VORKEL_SOURCE_DIR ${CMAKE_SOURCE_DIR}/kernels)
set(VORKEL_LIB_DIR ${CMAKE_BINARY_DIR}/rlib)
# R CMD INSTALL compiles inside the package folder, so it installs from a copy
# in the build folder: no objects in the source tree, and builds in different
# folders never share one.
set(VORKEL_STAGE_DIR ${CMAKE_BINARY_DIR}/vorkel-stage/vorkel)
set(VORKEL_STAMP ${CMAKE_BINARY_DIR}/vorkel-stage/installed.stamp)

file(GLOB _vorkel_r CONFIGURE_DEPENDS ${VORKEL_SOURCE_DIR}/R/*.R)
file(GLOB _vorkel_man CONFIGURE_DEPENDS ${VORKEL_SOURCE_DIR}/man/*.Rd)
file(GLOB _vorkel_src CONFIGURE_DEPENDS ${VORKEL_SOURCE_DIR}/src/*.cpp ${VORKEL_SOURCE_DIR}/src/*.h
     ${VORKEL_SOURCE_DIR}/src/Makevars)
set(_vorkel_meta ${VORKEL_SOURCE_DIR}/DESCRIPTION ${VORKEL_SOURCE_DIR}/NAMESPACE)

add_custom_command(
  OUTPUT ${VORKEL_STAMP}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${VORKEL_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VORKEL_STAGE_DIR}/R ${VORKEL_STAGE_DIR}/man
          ${VORKEL_STAGE_DIR}/src ${VORKEL_LIB_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${_vorkel_meta} ${VORKEL_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy ${_vorkel_r} ${VORKEL_STAGE_DIR}/R
  COMMAND ${CMAKE_COMMAND} -E copy ${_vorkel_man} ${VORKEL_STAGE_DIR}/man
  COMMAND ${CMAKE_COMMAND} -E copy ${_vorkel_src} ${VORKEL_STAGE_DIR}/src
  COMMAND ${VORKEL_R} CMD INSTALL --no-multiarch -l ${VORKEL_LIB_DIR} ${VORKEL_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${VORKEL_STAMP}
  DEPENDS ${_vorkel_meta} ${_vorkel_r} ${_vorkel_man} ${_vorkel_src}
  COMMENT "R CMD INSTALL -l ${VORKEL_LIB_DIR} kernels (vorkel)"
  VERBATIM)
add_custom_target(vorkel ALL DEPENDS ${VORKEL_STAMP})

if(LORV_TESTS AND NOT kernels IN_LIST LORV_SKIP)
  add_test(NAME vorkel_testthat
           COMMAND ${VORKEL_RSCRIPT} ${CMAKE_SOURCE_DIR}/scripts/run_r_tests.R ${VORKEL_SOURCE_DIR}/tests/testthat
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(vorkel_testthat PROPERTIES
    ENVIRONMENT "VORKEL_LIB=${VORKEL_LIB_DIR};LORV_SOURCE_DIR=${CMAKE_SOURCE_DIR};LORV_BUILD_DIR=${CMAKE_BINARY_DIR}"
    TIMEOUT 300)
  add_test(NAME vorkel_exports
           COMMAND ${VORKEL_BASH} ${VORKEL_SOURCE_DIR}/dev/check_symbols.sh ${VORKEL_LIB_DIR}/vorkel/libs/vorkel.so)
  add_test(NAME vorkel_R_CMD_check
           COMMAND ${VORKEL_BASH} ${VORKEL_SOURCE_DIR}/dev/check_package.sh ${VORKEL_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/vorkel-check)
  set_tests_properties(vorkel_R_CMD_check PROPERTIES TIMEOUT 600)
  # The task runner and thread setting need no R: tested in C++ on their own.
  find_package(GTest REQUIRED)
  include(GoogleTest)
  add_executable(vorkel_threads_tests ${VORKEL_SOURCE_DIR}/tests/cpp/test_threads.cpp
                 ${VORKEL_SOURCE_DIR}/src/threads.cpp)
  target_include_directories(vorkel_threads_tests PRIVATE ${VORKEL_SOURCE_DIR}/src)
  target_link_libraries(vorkel_threads_tests PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(vorkel_threads_tests DISCOVERY_TIMEOUT 60)
endif()
