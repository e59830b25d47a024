# SPDX-License-Identifier: GPL-2.0-or-later
# The container image of the static x86-64 program (../cmake/container_image.cmake),
# built by its build target and run by podman with runc, in a store of each
# test's own.  container.image builds it, as the fixture of the tests that
# load its archive; where there is no podman, or no root, it skips (and
# fails continuous integration, which has both), and so do they.  Labelled
# `container`, so that `ctest -L container` runs them alone.
if(NOT TARGET image)
  return()
endif()

add_test(NAME container.image
  COMMAND sh -c "if [ \"$(id -u)\" != 0 ] || ! command -v podman >/dev/null; then
      echo 'skipped: building the image needs root and podman (Debian package podman)'
      [ \"$CI\" = true ] && exit 1; exit 77; fi
    exec \"$1\" --build \"$2\" --target image" sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR})
set_tests_properties(container.image PROPERTIES
  LABELS container FIXTURES_SETUP container_image SKIP_RETURN_CODE 77 TIMEOUT 300)

add_executable(container_test container_test.cpp)
target_link_libraries(container_test PRIVATE test_support)
add_dependencies(container_test test_largefiles)
target_compile_definitions(container_test PRIVATE LARGEFILES_IMAGE="${largefiles_image}"
  LARGEFILES_IMAGE_ARCHIVE="${largefiles_image_archive}" LARGEFILES_VERSION="${PROJECT_VERSION}"
  LARGEFILES_DESCRIPTION="${PROJECT_DESCRIPTION}" LARGEFILES_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
gtest_discover_tests(container_test EXTRA_ARGS --program=$<TARGET_FILE:test_largefiles>
  PROPERTIES LABELS container FIXTURES_REQUIRED container_image TIMEOUT 300)
