# SPDX-License-Identifier: GPL-2.0-or-later
# The container image of the static x86-64 program (../cmake/container_image.cmake),
# built by its build target and run by podman with runc and by Docker
# Engine, in a store of each test's own.  container.image builds it, as the
# fixture of the tests that load its archive; where there is no podman, or
# no root, it skips (and fails continuous integration, which has both), and
# so do they.  Labelled `container` (test_table.txt), so that
# `ctest -L container` runs them alone.
if(NOT TARGET image)
  return()
endif()

# A directory 150 characters below the build tree, so that no checkout is
# too deep for podman, whose run root may not be longer than 50 characters,
# nor for a unix socket (108 bytes): the container tests make their
# directories there (TMPDIR), and container.image_from_a_deep_path builds the
# image there.  container.image makes it, for every test that needs it.
string(REPEAT p 150 padding)
set(deep_dir ${PROJECT_BINARY_DIR}/deep/${padding})
set(skip_without_podman "if [ \"$(id -u)\" != 0 ] || ! command -v podman >/dev/null; then
      echo 'skipped: building the image needs root and podman (Debian package podman)'
      [ \"$CI\" = true ] && exit 1; exit 77; fi")

add_test(NAME container.image
  COMMAND sh -c "${skip_without_podman}
    mkdir -p \"$3\" && exec \"$1\" --build \"$2\" --target image" sh ${CMAKE_COMMAND} ${PROJECT_BINARY_DIR} ${deep_dir})
set_tests_properties(container.image PROPERTIES FIXTURES_SETUP container_image SKIP_RETURN_CODE 77)
largefiles_test_properties(container.image sh)

# The same image built by build_image.sh as the target runs it, but with its
# work directory and archive in the deep directory: the same blobs, named by
# their digests, as the image that the target built (the archive's own times
# differ).  Two seconds.
add_test(NAME container.image_from_a_deep_path
  COMMAND sh -c "${skip_without_podman}
    script=$1 source=$2 archive=$3 work=$4; shift 4
    rm -rf \"$work\" && bash \"$script\" \"$work\" \"$@\" \"$work.oci.tar\" \"$source\" >\"$work.log\" 2>&1 ||
      { cat \"$work.log\"; exit 1; }
    blobs() { tar -tf \"$1\" | grep '^blobs/sha256/.' | sort; }
    [ \"$(blobs \"$archive\")\" = \"$(blobs \"$work.oci.tar\")\" ] && [ -n \"$(blobs \"$archive\")\" ] ||
      { echo \"the image built in $work differs from $archive:\"; blobs \"$archive\"; blobs \"$work.oci.tar\"; exit 1; }
    rm -rf \"$work\" \"$work.oci.tar\" \"$work.log\"" sh
    ${PROJECT_SOURCE_DIR}/packaging/build_image.sh ${PROJECT_SOURCE_DIR} ${largefiles_image_archive} ${deep_dir}/image
    ${largefiles_image_build})
set_tests_properties(container.image_from_a_deep_path PROPERTIES
  FIXTURES_REQUIRED container_image SKIP_RETURN_CODE 77)
largefiles_test_properties(container.image_from_a_deep_path sh)

add_executable(container_test container_test.cpp)
target_link_libraries(container_test PRIVATE test_support)
add_dependencies(container_test test_largefiles)
target_compile_definitions(container_test PRIVATE LARGEFILES_IMAGE="${largefiles_image}"
  LARGEFILES_IMAGE_ARCHIVE="${largefiles_image_archive}" LARGEFILES_VERSION="${PROJECT_VERSION}"
  LARGEFILES_DESCRIPTION="${PROJECT_DESCRIPTION}" LARGEFILES_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# podman stops a run after 120 s (the program's deadline), and the engine's
# command is killed a minute later (container_test.cpp); stopping a test's
# dockerd takes up to 5 s: the test's checks of the machine's container
# state come after that, within the TIMEOUT, 300 s.
discover_tests(container_test EXTRA_ARGS --program=$<TARGET_FILE:test_largefiles>
  PROPERTIES FIXTURES_REQUIRED container_image ENVIRONMENT TMPDIR=${deep_dir})
