# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the package tests after script_support.sh: the checks that
# every Debian and RPM package of the program passes, whichever build made
# it.  Each takes the package file, its package name, version and
# architecture (Debian's name), and the files it must hold, relative to
# /usr; anything else in it, or any finding of lintian or rpmlint, fails.

# shellcheck source=architectures.sh
source "$(dirname "${BASH_SOURCE[0]}")/architectures.sh"

# The architecture by RPM's name, from its row of cmake/architectures.txt.
rpm_architecture() {
  read_architecture "$1" || fail "unknown architecture $1"
  echo "$arch_rpm"
}

# check_deb DEB PACKAGE VERSION ARCHITECTURE FILE...
check_deb() {
  local deb=$1 package=$2 version=$3 architecture=$4
  shift 4
  [ "$(basename "$deb")" = "${package}_${version}_$architecture.deb" ] || fail "package file: $(basename "$deb")"
  [ "$(dpkg-deb -f "$deb" Package)" = "$package" ] || fail "package name: $(dpkg-deb -f "$deb" Package)"
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version: $(dpkg-deb -f "$deb" Version)"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$architecture" ] ||
    fail "architecture: $(dpkg-deb -f "$deb" Architecture)"
  local files
  files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $NF}' | sort)
  [ "$files" = "$(printf './usr/%s\n' "$@" | sort)" ] || fail "package files: $files"
  # Debian's checks, errors and warnings alike, and no hardening tag among
  # the informational ones.  lintian warns about running as root on
  # standard error; that line is not a finding.  lintian 2.116 leaves
  # temporary files of its own (mldbm-elf-*) in TMPDIR: a directory of the
  # check's own, removed with its log.
  local scratch
  scratch=$(mktemp -d)
  TMPDIR=$scratch lintian --fail-on error,warning --display-info "$deb" >"$scratch/log" 2>&1 || {
    cat "$scratch/log"
    rm -rf "$scratch"
    fail "lintian"
  }
  if grep -E '^[EWI]: [^ ]+: hardening-' "$scratch/log"; then
    rm -rf "$scratch"
    fail "lintian's hardening tags"
  fi
  rm -rf "$scratch"
}

# check_rpm RPM PACKAGE VERSION ARCHITECTURE RPMLINTRC FILE...
# The package owns its files and its documents' directory, no directory
# that the system owns; rpmlint (with the distributions' conventions of
# packaging/rpmlint.toml) reports nothing beyond what RPMLINTRC filters.
check_rpm() {
  local rpm=$1 package=$2 version=$3 architecture=$4 rpmlintrc=$5
  shift 5
  local rpm_arch
  rpm_arch=$(rpm_architecture "$architecture")
  [ "$(basename "$rpm")" = "$package-$version-1.$rpm_arch.rpm" ] || fail "RPM file: $(basename "$rpm")"
  local header
  header=$(rpm -qp --qf '%{NAME} %{VERSION} %{RELEASE} %{ARCH} %{LICENSE}|%{SUMMARY}' "$rpm")
  [ "$header" = "$package $version 1 $rpm_arch GPL-2.0-or-later|Check that a file system handles files larger than 4 GiB" ] ||
    fail "RPM header: $header"
  local files
  files=$(rpm -qlp "$rpm" | sort)
  [ "$files" = "$( (printf '/usr/%s\n' "$@"; echo "/usr/share/doc/$package") | sort)" ] || fail "RPM files: $files"
  # RPMLINTRC's filter of rpmlint 2.4's manual-page finding is for 2.4
  # (Debian 12) alone: a later rpmlint (2.7, Debian 13) finds the page
  # and reports the filter unused, an error; it runs without it.
  local log filters=$rpmlintrc rpmlint_version
  log=$(mktemp)
  rpmlint_version=$(rpmlint --version 2>/dev/null || true)
  if [[ $rpmlint_version != 2.4.* ]]; then
    filters=$(mktemp)
    grep -v '^addFilter("no-manual-page-for-binary ' "$rpmlintrc" >"$filters" || true
  fi
  rpmlint -c "$(dirname "$rpmlintrc")/rpmlint.toml" -r "$filters" "$rpm" >"$log" 2>&1 || true
  [ "$filters" = "$rpmlintrc" ] || rm -f "$filters"
  grep -q ' 0 errors, 0 warnings, ' "$log" || { cat "$log"; rm -f "$log"; fail "rpmlint"; }
  rm -f "$log"
}

# The program that a package holds, unpacked into DIRECTORY.
deb_program() { dpkg-deb -x "$1" "$2" && echo "$2/usr/bin/test_largefiles"; }
rpm_program() { (cd "$2" && rpm2cpio "$1" | cpio -idm --quiet) && echo "$2/usr/bin/test_largefiles"; }
