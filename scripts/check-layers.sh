#!/bin/bash
# Checks the direction of the includes between the source folders and exits
# non-zero when one crosses the wrong way. The layers, from the bottom:
#   db/, crypto/      know nothing above them (and not each other);
#   status/           knows db/ only;
#   replication/ and tablesync/ know db/ and status/, never each other;
#   app/              is the only place that knows both jobs.
# Every header name is unique across the folders, so an include of a bare
# name tells which folder it reaches. Usage: check-layers.sh [SOURCE_ROOT]
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

# folder: the folders it must not include from
declare -A forbidden=(
  [db]="crypto status replication tablesync app"
  [crypto]="db status replication tablesync app"
  [status]="crypto replication tablesync app"
  [replication]="crypto tablesync app"
  [tablesync]="crypto replication app"
)

crossings=0
for folder in "${!forbidden[@]}"; do
  for other in ${forbidden[$folder]}; do
    for header in "$root/$other"/*.h "$root/$other"/*.h.in; do
      [ -e "$header" ] || continue
      name=$(basename "$header" .in)
      while IFS= read -r hit; do
        echo "check-layers: $folder/ must not include $other/$name: ${hit#"$root/"}" >&2
        crossings=$((crossings + 1))
      done < <(grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$name[\">]" \
                 "$root/$folder"/*.h "$root/$folder"/*.cpp 2>/dev/null)
    done
  done
done

# The libraries follow the same rule: a folder links no library that a folder
# it must not include from builds.
for folder in "${!forbidden[@]}"; do
  for other in ${forbidden[$folder]}; do
    for library in $(sed -nE 's/^[[:space:]]*add_library\(([A-Za-z0-9_]+).*/\1/p' \
                       "$root/$other/CMakeLists.txt"); do
      if grep -qwE "$library" "$root/$folder/CMakeLists.txt"; then
        echo "check-layers: $folder/CMakeLists.txt must not link $library" >&2
        crossings=$((crossings + 1))
      fi
    done
  done
done

if [ "$crossings" -ne 0 ]; then
  echo "check-layers: $crossings include(s) or link(s) cross the layers the wrong way" >&2
  exit 1
fi
echo "check-layers: every include and link goes down the layers"
