// libFuzzer target: the serial frame receiver of the native board, fed with
// byte streams, gaps, overruns, line errors and read time-outs decoded from
// the fuzzer's input (the program format is in receiver_program.h, the
// checks in receiver_harness.h). Any broken promise aborts, and libFuzzer
// keeps the input.
//
// One board per process, booted once: libFuzzer keeps the coverage counters
// of every instrumented module it has seen and reads them after each input,
// so a firmware copy that is unloaded again (a fresh board per input) would
// leave it reading unmapped memory. The board is reused instead: it is
// booted once and snapshotted, and every input starts from that snapshot
// (the whole board, the firmware's memory and stack included), so nothing
// leaks from one input to the next and a crashing input replays alone. The
// fuzzer's coverage counters live outside the firmware's .data and .bss and
// are left alone by a restore.
#include "receiver_harness.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

// Every switch onto the firmware's stack (1 MB) makes ASan clear that
// stack's shadow. Above its default threshold of 64 KB it does so by mapping
// fresh pages, a system call and a TLB flush per switch; a plain memset of
// the 128 KB of shadow is several times cheaper.
extern "C" const char *__asan_default_options() { return "clear_shadow_mmap_threshold=4194304"; }

namespace {
// The firmware the target loads: built beside the target (OSS-Fuzz and
// ClusterFuzzLite move their output folder, so it is found from where the
// target is), or at the path the CMake build gives.
std::string firmware_path() {
  // `scripts/fuzz --coverage` replays the corpus on the gcov-instrumented firmware.
  if (const char *env = std::getenv("VBOARD_FIRMWARE"); env != nullptr && *env != '\0') return env;
#if defined(FUZZ_FIRMWARE_BESIDE_TARGET)
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return self.substr(0, self.rfind('/') + 1) + FUZZ_FIRMWARE_BESIDE_TARGET;
#else
  return FUZZ_FIRMWARE_SO;
#endif
}
// What bounds the rate: the board time each input takes to play out (its
// gaps, frames and quiet stretches), and the CPU time the process spent on
// the inputs (its start-up and the board's boot left out), printed when the
// run ends.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}
struct BoardTime {
  vboard::Time total = 0;
  unsigned long inputs = 0;
  double cpu_start = 0;
  BoardTime() = default;
  BoardTime(const BoardTime &) = delete;
  BoardTime &operator=(const BoardTime &) = delete;
  ~BoardTime() {
    if (inputs == 0) return;
    const double n = static_cast<double>(inputs);
    const double cpu = cpu_seconds() - cpu_start;
    std::fprintf(stderr,
                 "board time: %lu inputs, %.2f ms of simulated time each on average, "
                 "%.2f s of CPU time\n",
                 inputs, static_cast<double>(total) / n / static_cast<double>(vboard::ms(1)), cpu);
  }
};
BoardTime board_time;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Never destroyed: unloading the firmware would pull its counters away
  // from under libFuzzer's exit report.
  static auto *board = new vboard::Board(vboard::BoardOptions{.firmware = firmware_path()});
  static auto *harness = new rxfuzz::ReceiverHarness(*board);
  if (board_time.inputs == 0) board_time.cpu_start = cpu_seconds();
  const rxfuzz::Outcome out = harness->run(std::span<const std::uint8_t>(data, size));
  board_time.total += out.played;
  ++board_time.inputs;
  if (!out.verdict.ok) {
    std::fprintf(stderr, "receiver: %s\n", out.verdict.what.c_str());
    std::abort();
  }
  return 0;
}
