// What the image executed, as the emulated core reports it: the straight
// runs of instructions and the outcome of each conditional instruction. A
// sink takes the reports from whichever engine runs the image (the
// Unicorn-based core through BlockFeed below, or an engine that reports
// retired instructions and branch outcomes itself); the counts are plain
// values that the suite's workers save and the suite merges.
#pragma once

#include "vboard/emulated_core.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace coverage {

class ExecutionSink {
public:
  virtual ~ExecutionSink() = default;
  // `instructions` instructions ran in a straight line from `address`.
  virtual void executed(std::uint32_t address, std::uint32_t instructions) = 0;
  // The conditional instruction at `address` (a conditional branch, CBZ or
  // CBNZ, or an instruction under IT) passed its condition or not.
  virtual void condition(std::uint32_t address, bool passed) = 0;
};

class ExecutionCounts final : public ExecutionSink {
public:
  void executed(std::uint32_t address, std::uint32_t instructions) override {
    ++runs_[(std::uint64_t{address} << 32) | instructions];
  }
  void condition(std::uint32_t address, bool passed) override {
    auto &c = conditions_[address];
    ++(passed ? c.passed : c.failed);
  }

  struct Outcomes {
    std::uint64_t passed = 0, failed = 0;
  };
  // How often each instruction ran, by address.
  std::map<std::uint32_t, std::uint64_t> per_instruction(const std::vector<std::uint8_t> &code,
                                                         std::uint32_t code_base) const;
  const std::unordered_map<std::uint32_t, Outcomes> &conditions() const { return conditions_; }
  bool empty() const { return runs_.empty(); }

  void merge(const ExecutionCounts &other);
  // One line per record: "run <address> <instructions> <count>" and
  // "cond <address> <passed> <failed>", addresses in hex.
  void save(std::ostream &out) const;
  // The reason when the text is not what `save` writes ("line N: ...").
  std::optional<std::string> load(std::istream &in);

private:
  std::unordered_map<std::uint64_t, std::uint64_t> runs_; // address << 32 | instructions
  std::unordered_map<std::uint32_t, Outcomes> conditions_;
};

// The image's code as the decoder needs it: the executable bytes in flash.
struct ImageCode {
  std::uint32_t base = 0;
  std::vector<std::uint8_t> bytes;
  static ImageCode of(const vboard::ElfImage &image);
  bool contains(std::uint32_t address, std::uint32_t length = 2) const {
    return address >= base && address - base + length <= bytes.size();
  }
  std::uint16_t halfword(std::uint32_t address) const;
};

// Where a straight run of instructions ends: its last instruction, the
// address after it, and whether that instruction is conditional (a
// conditional branch, CBZ/CBNZ, or the last instruction of an IT block).
struct RunEnd {
  std::uint32_t last = 0;
  std::uint32_t next = 0;
  bool conditional = false;
};
RunEnd run_end(const ImageCode &code, std::uint32_t address, std::uint32_t instructions);

// Calls `fn(address, conditional)` for each instruction from `from` up to
// `to`, with `conditional` as in RunEnd: what a block ending there would
// decide by where the next block starts.
void for_each_instruction(const ImageCode &code, std::uint32_t from, std::uint32_t to,
                          const std::function<void(std::uint32_t, bool)> &fn);

// Whether the instruction with these halfwords is a conditional branch in
// its own encoding (B<c>, B<c>.W, CBZ, CBNZ).
bool is_conditional_branch(std::uint16_t hw1, std::uint16_t hw2);

// Feeds a sink from the Unicorn-based core's block reports. The core tells
// which blocks ran; a block that ends in a conditional instruction took it
// when the next block of the same context does not start right after it.
// Exception entries and returns nest: the block after a return pairs with
// the block before the entry. Conditions of IT blocks other than the last
// instruction are not visible this way (no report is made for them).
class BlockFeed final : public vboard::EmulatedObserver {
public:
  BlockFeed(const vboard::ElfImage &image, ExecutionSink &sink);
  void on_block(std::uint32_t address, std::uint32_t instructions, std::uint32_t cycles) override;
  void on_entry(int exception, bool tail_chained) override;
  void on_return(int exception) override;
  void on_access(std::uint32_t, bool) override {}

private:
  const RunEnd &end_of(std::uint32_t address, std::uint32_t instructions);
  ImageCode code_;
  ExecutionSink &sink_;
  std::unordered_map<std::uint64_t, RunEnd> ends_;
  const RunEnd *prev_ = nullptr;
  std::vector<const RunEnd *> interrupted_;
};

} // namespace coverage
