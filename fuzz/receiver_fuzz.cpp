// libFuzzer target: the serial frame receiver of the native board, fed with
// byte streams, gaps, overruns, line errors and read time-outs decoded from
// the fuzzer's input (see receiver_harness.h for the program format and the
// checks). Any broken promise aborts, and libFuzzer keeps the input.
//
// One board per process, booted once: libFuzzer keeps the coverage counters
// of every instrumented module it has seen and reads them after each input,
// so a firmware copy that is unloaded again (a fresh board per input) would
// leave it reading unmapped memory. The board is reused instead, with the
// receiver put back to its power-on state between inputs; receiver_harness.h
// says why that is sound, and the replay tests check that a reused board
// ends every seed as a fresh one does.
#include "receiver_harness.h"

#include <cstdio>
#include <cstdlib>

// Every switch onto the firmware's stack (1 MB) makes ASan clear that
// stack's shadow. Above its default threshold of 64 KB it does so by mapping
// fresh pages, a system call and a TLB flush per switch; a plain memset of
// the 128 KB of shadow is several times cheaper.
extern "C" const char *__asan_default_options() { return "clear_shadow_mmap_threshold=4194304"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Never destroyed: unloading the firmware would pull its counters away
  // from under libFuzzer's exit report.
  static auto *board = new vboard::Board(vboard::BoardOptions{.firmware = FUZZ_FIRMWARE_SO});
  static auto *harness = new rxfuzz::ReceiverHarness(*board);
  const rxfuzz::Outcome out = harness->run(std::span<const std::uint8_t>(data, size));
  if (!out.verdict.ok) {
    std::fprintf(stderr, "receiver: %s\n", out.verdict.what.c_str());
    std::abort();
  }
  return 0;
}
