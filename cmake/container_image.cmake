# SPDX-License-Identifier: GPL-2.0-or-later
# The container image of the static x86-64 program, built by podman from the
# program and its licence alone (packaging/Containerfile.in) and saved as an
# OCI archive beside the build's other packages, to load or push anywhere:
#
#     cmake --build build-static --target image   # test-largefiles-0.4.2-amd64.oci.tar
#
# Not part of the default build: it needs podman, and root (or a podman set
# up for the user).  The container tests build it (tests/container_tests.cmake).
set(largefiles_image localhost/test-largefiles:${PROJECT_VERSION})
set(largefiles_image_archive ${PROJECT_BINARY_DIR}/test-largefiles-${PROJECT_VERSION}-${largefiles_architecture}.oci.tar)
configure_file(packaging/Containerfile.in ${PROJECT_BINARY_DIR}/image/Containerfile @ONLY)
# build_image.sh WORK_DIR, then these, then ARCHIVE and SOURCE_DIR.
set(largefiles_image_build $<TARGET_FILE:test_largefiles> ${PROJECT_SOURCE_DIR}/LICENSE
  ${PROJECT_BINARY_DIR}/image/Containerfile ${largefiles_image})
add_custom_target(image
  COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/build_image.sh ${PROJECT_BINARY_DIR}/image
    ${largefiles_image_build} ${largefiles_image_archive} ${PROJECT_SOURCE_DIR}
  BYPRODUCTS ${largefiles_image_archive}
  COMMENT "Building the container image ${largefiles_image}"
  VERBATIM)
add_dependencies(image test_largefiles)
