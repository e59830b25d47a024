# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian packages that the suite and the portable presets need, read
# from tests/requirements.txt, which lists each once, in groups, with the
# commands the tests run from it.  Sourced by tests/scripts/suite.sh (the
# suite of build/, README.md's test command) and .ci/run (the presets
# beside it):
#
#   missing_packages SCOPE...   the packages of those scopes that are not
#                               installed, one a line
#   install_packages SCOPE...   installs them as root, each group as it
#                               says; does nothing (no apt-get update
#                               either) when all are there
#   install_command SCOPE...    the one command line that installs them by
#                               hand, for a user who is not root (empty
#                               when none is missing)
#   packages_bringing COMMAND...
#                               the packages that bring those commands, as
#                               the requirements list them (their patterns
#                               matched), one a line
#   gcc_major                   the major version of the release's gcc (12
#                               on Debian 12, 14 on Debian 13), that of the
#                               cross C++ and gcc libraries' packages; also
#                               read by cmake/cross_build.cmake
#
# The scopes and how apt installs each group are described in
# tests/requirements.txt.
# shellcheck source=architectures.sh
source "$(dirname "${BASH_SOURCE[0]}")/architectures.sh"
requirements_file=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/requirements.txt

# The release's gcc is the version of its package gcc (4:12.2.0-3 on Debian
# 12, 4:14.2.0-1 on 13), installed or, before, the one that apt would
# install; Debian's cross libraries of that release carry its major version
# in their names (libstdc++-14-dev-arm64-cross).  Empty when apt knows no
# gcc yet (no package lists).
gcc_major() {
  local version
  version=$(dpkg-query -W -f='${db:Status-Status} ${Version}' gcc 2>/dev/null || true)
  case $version in
    'installed '*) version=${version#installed } ;;
    *) version=$(apt-cache show --no-all-versions gcc 2>/dev/null | awk '$1 == "Version:" { print $2; exit }' || true) ;;
  esac
  version=${version#*:}
  [ -z "$version" ] || echo "${version%%.*}"
}

# The packages that @NAME stands for, made from the architectures' rows.
generated_packages() {
  local architecture seen=" "
  case $1 in
    # Debian's cross C and C++ libraries and binutils, for each
    # architecture that is cross-built (its row names a linker).
    @cross)
      local gcc
      gcc=$(gcc_major)
      for architecture in $(architectures linker); do
        read_architecture "$architecture"
        echo "libc6-dev-$architecture-cross" "libstdc++-$gcc-dev-$architecture-cross" \
          "libgcc-$gcc-dev-$architecture-cross" "binutils-$arch_triple"
      done
      ;;
    # The qemu-system package of each architecture with a kernel flavour,
    # once each.
    @qemu_package)
      for architecture in $(architectures flavour); do
        read_architecture "$architecture"
        [[ "$seen" == *" $arch_qemu_package "* ]] || echo "$arch_qemu_package"
        seen+="$arch_qemu_package "
      done
      ;;
    # Docker's client where it is a package of its own, docker-cli, from
    # Debian 13 on; Debian 12's docker.io brings it itself.
    @docker_cli)
      [ "$(. /etc/os-release && echo "${VERSION_ID:-}")" = 12 ] || echo docker-cli
      ;;
    # virtiofsd where the release has a package of it (Debian 13), none
    # where qemu brings its own (Debian 12).
    @virtiofsd)
      if apt-cache show virtiofsd >/dev/null 2>&1; then
        echo virtiofsd
      fi
      ;;
    *)
      echo "$requirements_file: no packages are made for $1" >&2
      return 1
      ;;
  esac
}

# Every group of the file, one word list a group: its scope, how apt
# installs it, and its packages.
package_groups=()
read_requirements() {
  local line words group=
  while IFS= read -r line; do
    line=${line%%#*}
    read -r -a words <<<"$line"
    [ "${#words[@]}" -gt 0 ] || continue
    case ${words[0]} in
      '['*)
        [ -z "$group" ] || package_groups+=("$group")
        read -r -a words <<<"${line//[][]/ }"
        group="${words[*]}"
        ;;
      @*) group+=" $(generated_packages "${words[0]}" | tr '\n' ' ')" ;;
      *) group+=" ${words[0]}" ;;
    esac
  done <"$requirements_file"
  [ -z "$group" ] || package_groups+=("$group")
}
read_requirements

# The packages of SCOPES (a word list such as "suite presets") installed
# HOW, not installed yet, one a line; dpkg is asked once.
missing_of() {
  local scopes=" $1 " how=$2 group scope group_how words packages=() installed package
  for group in "${package_groups[@]}"; do
    read -r scope group_how _ <<<"$group"
    [[ "$scopes" == *" $scope "* && "$group_how" == "$how" ]] || continue
    read -r -a words <<<"${group#* * }"
    packages+=("${words[@]}")
  done
  [ "${#packages[@]}" -gt 0 ] || return 0
  # dpkg-query fails for a package that it has never heard of: such a
  # package is missing too.
  installed=" $(dpkg-query -W -f='${Status} ${Package}\n' "${packages[@]}" 2>/dev/null |
    awk '$1 " " $2 " " $3 == "install ok installed" { printf "%s ", $4 }' || true) "
  for package in "${packages[@]}"; do
    [[ "$installed" == *" $package "* ]] || echo "$package"
  done
}

packages_bringing() {
  local line words word command
  while IFS= read -r line; do
    line=${line%%#*}
    read -r -a words <<<"$line"
    [[ "${#words[@]}" -gt 1 && ${words[0]} != '['* ]] || continue
    for word in "${words[@]:1}"; do
      for command in "$@"; do
        # shellcheck disable=SC2053 # the commands may be patterns
        [[ $command == $word ]] || continue
        case ${words[0]} in
          @*) generated_packages "${words[0]}" ;;
          *) echo "${words[0]}" ;;
        esac
        continue 3
      done
    done
  done <"$requirements_file"
}

missing_packages() {
  local how
  for how in recommends lean no-services; do
    missing_of "$*" "$how"
  done
}

install_packages() {
  local recommends lean no_services own_policy=
  # Without package lists apt knows no gcc, whose version names the cross
  # libraries: read them first.
  if [ -z "$(gcc_major)" ]; then
    apt-get update
    package_groups=()
    read_requirements
  fi
  mapfile -t recommends < <(missing_of "$*" recommends)
  mapfile -t lean < <(missing_of "$*" lean)
  mapfile -t no_services < <(missing_of "$*" no-services)
  [ $((${#recommends[@]} + ${#lean[@]} + ${#no_services[@]})) -gt 0 ] || return 0
  apt-get update
  if [ "${#recommends[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y "${recommends[@]}"
  fi
  if [ "${#lean[@]}" -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${lean[@]}"
  fi
  if [ "${#no_services[@]}" -gt 0 ]; then
    if [ ! -e /usr/sbin/policy-rc.d ]; then
      own_policy=/usr/sbin/policy-rc.d
      printf '#!/bin/sh\nexit 101\n' >"$own_policy"
      chmod 755 "$own_policy"
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${no_services[@]}"
    [ -z "$own_policy" ] || rm -f "$own_policy"
  fi
}

# Empty when nothing is missing.  It installs the recommends and lean
# groups of the scopes (the suite has no other: its packages start no
# service).
install_command() {
  local recommends lean command="apt-get update"
  mapfile -t recommends < <(missing_of "$*" recommends)
  mapfile -t lean < <(missing_of "$*" lean)
  [ $((${#recommends[@]} + ${#lean[@]})) -gt 0 ] || return 0
  [ "${#recommends[@]}" -eq 0 ] || command+=" && apt-get install -y ${recommends[*]}"
  [ "${#lean[@]}" -eq 0 ] || command+=" && apt-get install -y --no-install-recommends ${lean[*]}"
  echo "$command"
}
