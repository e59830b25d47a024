# SPDX-License-Identifier: GPL-2.0-or-later
# The language and the warnings of every build here, of the program and of
# the programs beside it (the main build and cross/): C++17 without
# extensions, -Wall -Wextra, and warnings as errors with LARGEFILES_WERROR.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
add_compile_options(-Wall -Wextra)
if(LARGEFILES_WERROR)
  add_compile_options(-Werror)
endif()
