# SPDX-License-Identifier: GPL-2.0-or-later
# Read by cpack for each package it makes (CPACK_PROJECT_CONFIG_FILE).
# The lintian overrides belong to the Debian package only: the others
# install what the build installs but for them.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  string(REPLACE ";ALL;" ";Unspecified;" CPACK_INSTALL_CMAKE_PROJECTS "${CPACK_INSTALL_CMAKE_PROJECTS}")
endif()
