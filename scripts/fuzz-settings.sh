#!/usr/bin/env bash
# Builds a libFuzzer target of the settings readers with clang-14 and
# -fsanitize=fuzzer,address,undefined, and runs it for the given number of seconds (default 300)
# on a corpus under the build folder, seeded from tests/fuzz/seeds-<target>:
#   profile_reader  the master's settings file reader (tests/fuzz/profile_reader.cpp)
#   state_file      the window's saved-state reader and writer (tests/fuzz/state_file.cpp)
# Exits non-zero when the fuzzer finds a crash, a leak, undefined behaviour or a broken check; the
# input that did it is left in the build folder (crash-*, leak-*, ...) to be added to the seeds
# once fixed.
#
#   scripts/fuzz-settings.sh profile_reader|state_file [SECONDS] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-}
case "$target" in
  profile_reader) sources=(settings/ProfileReader.cpp settings/SettingsFile.cpp); libs=() ;;
  state_file)
    sources=(settings/IniFile.cpp settings/SettingsFile.cpp)
    read -r -a libs <<<"$(pkg-config --cflags --libs Qt6Core) -fPIC" ;;
  *) echo "usage: $0 profile_reader|state_file [SECONDS] [libFuzzer options...]" >&2; exit 2 ;;
esac
shift
seconds=${1:-300}
shift || true
out=${TEVRA_FUZZ_DIR:-build/fuzz}/$target
cxx=${CXX_FUZZ:-clang++-14}
seeds=tests/fuzz/seeds-${target//_/-}

command -v "$cxx" >/dev/null || { echo "fuzz-settings: $cxx not found (scripts/install-deps.sh installs clang-14)" >&2; exit 1; }
mkdir -p "$out/corpus"
cp -n "$seeds"/* "$out/corpus/" 2>/dev/null || true

echo "fuzz-settings: building $out/$target"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isettings "${sources[@]}" "tests/fuzz/$target.cpp" "${libs[@]}" -o "$out/$target" \
  || { echo "fuzz-settings: build failed" >&2; exit 1; }

echo "fuzz-settings: running $target for ${seconds}s"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
start=$(date +%s)
if (cd "$out" && "./$target" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
      -print_final_stats=1 "$@" corpus); then
  echo "fuzz-settings: $target ran clean for $(( $(date +%s) - start ))s"
else
  echo "fuzz-settings: the fuzzer found a problem in $target after $(( $(date +%s) - start ))s; see $out/" >&2
  exit 1
fi
