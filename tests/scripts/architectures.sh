# SPDX-License-Identifier: GPL-2.0-or-later
# Sourced by the scripts (and .ci/run) that need the facts of an
# architecture: reads the table of architectures, cmake/architectures.txt.
#
#   architectures [COLUMN]   the table's architectures (Debian's names), one
#                            a line, in its order; with COLUMN, only those
#                            whose row has a field in that column
#   read_architecture ARCH   sets arch_COLUMN for every column of the row of
#                            ARCH (empty where the table says -; words that
#                            it joins with | stay so); status 1 without a row
architectures_table=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../cmake" && pwd)/architectures.txt

read_architecture() {
  local line columns=() fields=() i
  while read -r line; do
    case $line in
      '#arch '*) read -r -a columns <<<"${line#\#}" ;;
      '#'* | '') ;;
      *)
        read -r -a fields <<<"$line"
        [ "${fields[0]}" = "$1" ] && break
        fields=()
        ;;
    esac
  done <"$architectures_table"
  [ "${#fields[@]}" -gt 0 ] || return 1
  if [ "${#fields[@]}" -ne "${#columns[@]}" ]; then
    echo "$architectures_table: the row of $1 has ${#fields[@]} fields for ${#columns[@]} columns" >&2
    return 1
  fi
  for i in "${!columns[@]}"; do
    [ "${fields[i]}" != - ] || fields[i]=
    printf -v "arch_${columns[i]}" '%s' "${fields[i]}"
  done
}

architectures() {
  local line architecture
  while read -r line; do
    case $line in
      '#'* | '') continue ;;
    esac
    architecture=${line%%[[:space:]]*}
    if [ -n "${1:-}" ]; then
      read_architecture "$architecture" || return 1
      local field="arch_$1"
      [ -n "${!field}" ] || continue
    fi
    echo "$architecture"
  done <"$architectures_table"
}
