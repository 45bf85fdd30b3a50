# The lorv R package (rlorv/): built and installed into build/rlib beside
# vorkel, with copies of lorv_lib.so and gridio_gdal.so in its lib/ folder so
# that it finds both without being told where they are. Tested with testthat
# (tests/R/lorv, added with the other R test folders) and with R CMD check.
find_program(RLORV_R R REQUIRED)
find_program(RLORV_BASH bash REQUIRED)

set(RLORV_SOURCE_DIR ${CMAKE_SOURCE_DIR}/rlorv)
set(RLORV_LIB_DIR ${CMAKE_BINARY_DIR}/rlib)
# Built from a copy: R CMD build and INSTALL leave nothing in the source tree.
set(RLORV_STAGE_DIR ${CMAKE_BINARY_DIR}/rlorv-stage/lorv)
set(RLORV_STAMP ${CMAKE_BINARY_DIR}/rlorv-stage/installed.stamp)

file(GLOB_RECURSE _rlorv_files CONFIGURE_DEPENDS ${RLORV_SOURCE_DIR}/*)
list(FILTER _rlorv_files EXCLUDE REGEX "/dev/")

add_custom_command(
  OUTPUT ${RLORV_STAMP}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${CMAKE_BINARY_DIR}/rlorv-stage
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/rlorv-stage ${RLORV_LIB_DIR}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${RLORV_SOURCE_DIR} ${RLORV_STAGE_DIR}
  COMMAND ${CMAKE_COMMAND} -E remove_directory ${RLORV_STAGE_DIR}/dev
  COMMAND ${CMAKE_COMMAND} -E make_directory ${RLORV_STAGE_DIR}/inst/lib
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:lorv_lib> $<TARGET_FILE:gridio_gdal> ${RLORV_STAGE_DIR}/inst/lib
  COMMAND ${RLORV_BASH} ${RLORV_SOURCE_DIR}/dev/install_package.sh ${CMAKE_BINARY_DIR}/rlorv-stage ${RLORV_LIB_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${RLORV_STAMP}
  DEPENDS ${_rlorv_files} ${RLORV_SOURCE_DIR}/dev/install_package.sh lorv_lib gridio_gdal vorkel
  COMMENT "R CMD build + INSTALL -l ${RLORV_LIB_DIR} rlorv (lorv)"
  VERBATIM)
add_custom_target(rlorv ALL DEPENDS ${RLORV_STAMP})

if(LORV_TESTS)
  add_test(NAME rlorv_R_CMD_check
           COMMAND ${RLORV_BASH} ${RLORV_SOURCE_DIR}/dev/check_package.sh ${RLORV_SOURCE_DIR}
                   ${CMAKE_BINARY_DIR}/rlorv-check ${CMAKE_BINARY_DIR})
  set_tests_properties(rlorv_R_CMD_check PROPERTIES TIMEOUT 900)
endif()
