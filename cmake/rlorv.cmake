# The lorv R package (rlorv/): built and installed into build/rlib beside
# vorkel, with copies of lorv_lib.so, gridio_gdal.so and grid_server in its
# lib/ folder so that it finds them without being told where they are (the
# package's configure sees them there and compiles only the package's own C
# code). Tested with testthat (tests/R/lorv, added with the other R test
# folders). The self-contained source tarball (rlorv/dev/make_tarball.sh),
# which compiles those libraries itself, is tested with R CMD check and by
# installing it into an empty library.
find_program(RLORV_R R REQUIRED)
find_program(RLORV_BASH bash REQUIRED)
find_program(RLORV_RSCRIPT Rscript REQUIRED)

set(RLORV_SOURCE_DIR ${CMAKE_SOURCE_DIR}/rlorv)
set(RLORV_LIB_DIR ${CMAKE_BINARY_DIR}/rlib)
# Built from a copy: R CMD build and INSTALL leave nothing in the source tree.
set(RLORV_STAGE_DIR ${CMAKE_BINARY_DIR}/rlorv-stage/lorv)
set(RLORV_STAMP ${CMAKE_BINARY_DIR}/rlorv-stage/installed.stamp)

# lorv_server() runs the copy of grid_server installed with the package.
set(_rlorv_server "")
set(_rlorv_server_target "")
if(TARGET grid_server)
  set(_rlorv_server $<TARGET_FILE:grid_server>)
  set(_rlorv_server_target grid_server)
endif()

file(GLOB_RECURSE _rlorv_files CONFIGURE_DEPENDS ${RLORV_SOURCE_DIR}/*)
list(FILTER _rlorv_files EXCLUDE REGEX "/dev/")

add_custom_command(
  OUTPUT ${RLORV_STAMP}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${CMAKE_BINARY_DIR}/rlorv-stage
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/rlorv-stage ${RLORV_LIB_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${RLORV_SOURCE_DIR} ${RLORV_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${RLORV_STAGE_DIR}/dev
  COMMAND ${CMAKE_COMMAND} -E make_directory ${RLORV_STAGE_DIR}/inst/lib
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:lorv_lib> $<TARGET_FILE:gridio_gdal> ${_rlorv_server}
          ${RLORV_STAGE_DIR}/inst/lib
  COMMAND ${RLORV_BASH} ${RLORV_SOURCE_DIR}/dev/install_package.sh ${CMAKE_BINARY_DIR}/rlorv-stage ${RLORV_LIB_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${RLORV_STAMP}
  DEPENDS ${_rlorv_files} ${RLORV_SOURCE_DIR}/dev/install_package.sh lorv_lib gridio_gdal vorkel ${_rlorv_server_target}
  COMMENT "R CMD build + INSTALL -l ${RLORV_LIB_DIR} rlorv (lorv)"
  VERBATIM)
add_custom_target(rlorv ALL DEPENDS ${RLORV_STAMP})

if(LORV_TESTS)
  # The package's own tests, on the copy installed here (libraries in lib/).
  add_test(NAME rlorv_testthat
           COMMAND ${RLORV_RSCRIPT} ${CMAKE_SOURCE_DIR}/scripts/run_r_tests.R ${RLORV_SOURCE_DIR}/tests/testthat
           WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  set_tests_properties(rlorv_testthat PROPERTIES TIMEOUT 300
    ENVIRONMENT "R_LIBS=${RLORV_LIB_DIR};LORV_THREADS=2" ENVIRONMENT_MODIFICATION "LORV_LIB_DIR=unset:")
  # The source tarballs of vorkel and lorv, made once for the two tests after it.
  set(_rlorv_tarballs ${CMAKE_BINARY_DIR}/rlorv-tarball)
  add_test(NAME rlorv_tarball
           COMMAND ${RLORV_BASH} ${RLORV_SOURCE_DIR}/dev/make_tarball.sh ${_rlorv_tarballs})
  set_tests_properties(rlorv_tarball PROPERTIES FIXTURES_SETUP rlorv_tarball TIMEOUT 900 LABELS slow
    ENVIRONMENT_MODIFICATION "R_LIBS=unset:;LORV_LIB_DIR=unset:")
  add_test(NAME rlorv_R_CMD_check
           COMMAND ${RLORV_BASH} ${RLORV_SOURCE_DIR}/dev/check_package.sh ${_rlorv_tarballs}
                   ${CMAKE_BINARY_DIR}/rlorv-tarball-check)
  set_tests_properties(rlorv_R_CMD_check PROPERTIES FIXTURES_REQUIRED rlorv_tarball TIMEOUT 1200 LABELS slow)
  add_test(NAME rlorv_tarball_install
           COMMAND ${RLORV_BASH} ${RLORV_SOURCE_DIR}/dev/check_tarball_install.sh ${_rlorv_tarballs}
                   ${CMAKE_BINARY_DIR}/rlorv-install)
  set_tests_properties(rlorv_tarball_install PROPERTIES FIXTURES_REQUIRED rlorv_tarball TIMEOUT 900 LABELS slow)
endif()
