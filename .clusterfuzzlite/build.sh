#!/bin/bash -eu
# Builds the serial receiver's fuzz target the way OSS-Fuzz and
# ClusterFuzzLite build a project: with their compilers and flags ($CC $CXX
# $CFLAGS $CXXFLAGS), their fuzzing engine ($LIB_FUZZING_ENGINE) and into
# their output folder ($OUT):
#
#   $OUT/receiver_fuzz                      the target
#   $OUT/receiver_fuzz_firmware.so          the firmware it loads, found beside it
#   $OUT/receiver_fuzz_seed_corpus.zip      fuzz/seeds.txt, one file per seed
#   $OUT/receiver_fuzz.options              libFuzzer options for the target
#
# Coverage is taken of the receiver alone (fuzz/coverage.txt), as in
# scripts/fuzz. The emulated core is left out: the target runs the native
# board only, and so needs neither Unicorn nor libelf.
#
# Locally: CC=clang CXX=clang++ CFLAGS=... CXXFLAGS=... LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
#          OUT=/tmp/out .clusterfuzzlite/build.sh   (scripts/fuzz-build-check does that)
# shellcheck disable=SC2086 # $CXXFLAGS and $LIB_FUZZING_ENGINE are lists of flags, split on purpose
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

coverage=(-fsanitize-coverage-allowlist="$root/fuzz/coverage.txt"
  -fsanitize-coverage-ignorelist="$root/fuzz/coverage-ignore.txt")
asan=()
if [[ " $CXXFLAGS " == *" -fsanitize=address "* ]]; then
  # The native core annotates its fiber switches for ASan when it sees this.
  asan=(-D__SANITIZE_ADDRESS__=1)
fi
jobs=$(nproc 2>/dev/null || echo 2)

compile() { # out.o source flags...
  local out=$1 src=$2
  shift 2
  "$CXX" $CXXFLAGS "$@" -c "$src" -o "$out"
}

# --- the firmware, as the native board loads it (same flags as cmake/host.cmake)
mkdir -p "$work/fw" "$work/board"
fw_flags=(-std=c++20 -fPIC -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-strict-aliasing
  -ffp-contract=off -funsigned-char -ICore/Inc -Iplatform/include
  -DSTM32F407xx -DUSE_HAL_DRIVER -DVBOARD_NATIVE
  -D_sidata=vb_sidata -D_sdata=vb_sdata -D_edata=vb_edata -D_sbss=vb_sbss -D_ebss=vb_ebss
  -D_estack=vb_estack "${coverage[@]}")
pids=()
for src in Core/Src/*.cpp Core/Startup/*.cpp platform/src/*.cpp platform/native/native_port.cpp; do
  compile "$work/fw/$(basename "$src" .cpp).o" "$root/$src" "${fw_flags[@]}" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
# The sanitizer and coverage hooks resolve against the target that loads it.
"$CXX" $CXXFLAGS -shared -Wl,-Bsymbolic -o "$OUT/receiver_fuzz_firmware.so" "$work"/fw/*.o

# --- the board (native core only) and the target
# The board's models are built without AddressSanitizer, as in fuzz/CMakeLists.txt:
# it is the firmware's memory that is fuzzed, and the board runs about 1.6
# times faster so (the host tree's sanitizer build checks the board itself).
board_cxxflags=()
for flag in $CXXFLAGS; do
  case $flag in
  -fsanitize=address | -fsanitize-address-use-after-scope) ;;
  *) board_cxxflags+=("$flag") ;;
  esac
done
board_flags=(-std=c++20 -Ivboard/include "${asan[@]}" "${coverage[@]}"
  -DVBOARD_FIRMWARE_SO=\"receiver_fuzz_firmware.so\" -DVBOARD_FIRMWARE_ELF=\"\" -w)
pids=()
for src in $(find vboard/src -name '*.cpp' ! -path '*emulated*' | sort) fuzz/no_emulated_core.cpp; do
  out=$work/board/$(echo "$src" | tr / _ | sed 's/\.cpp$//').o
  "$CXX" "${board_cxxflags[@]}" "${board_flags[@]}" -c "$root/$src" -o "$out" &
  pids+=($!)
  if ((${#pids[@]} >= jobs)); then wait "${pids[0]}"; pids=("${pids[@]:1}"); fi
done
for p in "${pids[@]}"; do wait "$p"; done
compile "$work/receiver_fuzz.o" "$root/fuzz/receiver_fuzz.cpp" -std=c++20 -Ivboard/include "${asan[@]}" \
  "${coverage[@]}" -DFUZZ_FIRMWARE_BESIDE_TARGET=\"receiver_fuzz_firmware.so\"
"$CXX" $CXXFLAGS $LIB_FUZZING_ENGINE -o "$OUT/receiver_fuzz" "$work/receiver_fuzz.o" \
  "$work"/board/*.o -ldl

# --- seeds and options
mkdir -p "$work/seeds"
while IFS= read -r line; do
  [[ -z $line || $line == \#* || $line != *:* ]] && continue
  # shellcheck disable=SC2086 # the hex bytes are meant to split
  printf '%b' "$(printf '\\x%s' ${line#*:})" >"$work/seeds/${line%%:*}"
done <fuzz/seeds.txt
rm -f "$OUT/receiver_fuzz_seed_corpus.zip"
(cd "$work/seeds" && zip -q -r "$OUT/receiver_fuzz_seed_corpus.zip" .)
printf '[libfuzzer]\nmax_len = 512\ntimeout = 60\n' >"$OUT/receiver_fuzz.options"
