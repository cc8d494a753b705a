#!/usr/bin/env bash
# Builds the libFuzzer target of DecodeCredential (tests/fuzz/decode_credential.cpp) with clang-14
# and -fsanitize=fuzzer,address,undefined, and runs it for the given number of seconds (default
# 300) on a corpus under the build folder, seeded from tests/fuzz/seeds. Exits non-zero when the
# fuzzer finds a crash, a leak, undefined behaviour or a broken check; the input that did it is
# left in the build folder (crash-*, leak-*, ...) to be added to the seeds once fixed.
#
#   scripts/fuzz-credential.sh [SECONDS] [extra libFuzzer options...]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-300}
shift || true
out=${TEVRA_FUZZ_DIR:-build/fuzz}
cxx=${CXX_FUZZ:-clang++-14}

command -v "$cxx" >/dev/null || { echo "fuzz-credential: $cxx not found (scripts/install-deps.sh installs clang-14)" >&2; exit 1; }
mkdir -p "$out/corpus"
cp -n tests/fuzz/seeds/* "$out/corpus/" 2>/dev/null || true

sources=(crypto/Base64.cpp crypto/CodePage.cpp crypto/EncryptionUtil.cpp crypto/Gcrypt.cpp
         crypto/KeyStoreV1Unit.cpp crypto/Secrets.cpp crypto/SecureMemory.cpp
         tests/fuzz/decode_credential.cpp)
echo "fuzz-credential: building $out/decode_credential"
"$cxx" -std=c++20 -g -O1 -fno-omit-frame-pointer \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Icrypto "${sources[@]}" $(pkg-config --cflags --libs libgcrypt) -o "$out/decode_credential" \
  || { echo "fuzz-credential: build failed" >&2; exit 1; }

# The secrets file is the deployment's; the fuzzer exercises the built-in secrets.
unset TEVRA_SECRETS_FILE
echo "fuzz-credential: running for ${seconds}s"
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
start=$(date +%s)
if (cd "$out" && ./decode_credential -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 \
      -print_final_stats=1 "$@" corpus); then
  echo "fuzz-credential: ran clean for $(( $(date +%s) - start ))s"
else
  echo "fuzz-credential: the fuzzer found a problem after $(( $(date +%s) - start ))s; see $out/" >&2
  exit 1
fi
