#!/bin/bash
# Checks the direction of the includes and library links between the source
# folders and exits non-zero when one crosses the wrong way. The layers, from
# the bottom:
#   version/, db/, crypto/  know nothing above them (and not each other);
#   status/           knows db/ only;
#   replication/ and tablesync/ (the jobs) know db/ and status/, never each
#                     other;
#   models/           the roster and the message log: knows status/, db/ and
#                     crypto/ (the code page), no job;
#   settings/         knows db/ (the master's login), crypto/ and the version,
#                     nothing above: no job, no model, no window;
#   monitoring/       knows models/, status/ and db/: no job, no settings, no
#                     window;
#   app/              the agent's core (tevra_app): the only place that knows
#                     both jobs; it knows everything below, never window/;
#   window/           binds to the core and sits above app's library; it
#                     starts no job itself, so it knows neither job;
#   app/main.cpp      the executable (tevra-replication) on top of both: the
#                     one file of app/ that knows window/.
# So nothing below app/ knows window/, and neither monitoring/ nor settings/
# knows a job. Every header name is unique across the folders, so an include
# of a bare name tells which folder it reaches.
# Usage: check-layers.sh [SOURCE_ROOT]
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}

# folder: the folders it must not include from
declare -A forbidden=(
  [db]="crypto status replication tablesync models settings monitoring app window"
  [crypto]="db status replication tablesync models settings monitoring app window"
  [status]="crypto replication tablesync models settings monitoring app window"
  [replication]="crypto tablesync models settings monitoring app window"
  [tablesync]="crypto replication models settings monitoring app window"
  [models]="replication tablesync settings monitoring app window"
  [settings]="status replication tablesync models monitoring app window"
  [monitoring]="crypto replication tablesync settings app window"
  [app]="window"
  [window]="replication tablesync"
)

# The executable on top: its source file and its target, which the rules of
# their folder do not bind.
declare -A top_file=([app]="main.cpp")
declare -A top_target=([app]="tevra-replication")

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
                 "$root/$folder"/*.h "$root/$folder"/*.cpp 2>/dev/null |
               grep -v "^$root/$folder/${top_file[$folder]:-/}:")
    done
  done
done

# The folder's CMakeLists.txt without comments and without the link statement
# of its top executable.
link_text() {
  local exe=${top_target[$1]:-}
  sed 's/#.*//' "$root/$1/CMakeLists.txt" |
    if [ -n "$exe" ]; then
      perl -0pe "s/target_link_libraries\(\s*\Q$exe\E\s[^)]*\)//g"
    else
      cat
    fi
}

# The libraries follow the same rule: a folder links no library that a folder
# it must not include from builds.
for folder in "${!forbidden[@]}"; do
  for other in ${forbidden[$folder]}; do
    for library in $(sed -nE 's/^[[:space:]]*add_library\(([A-Za-z0-9_]+).*/\1/p' \
                       "$root/$other/CMakeLists.txt"); do
      if link_text "$folder" | grep -qwE "$library"; then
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
