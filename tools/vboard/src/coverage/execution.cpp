/*
 * Turns the blocks an emulated Thumb core executes into per-instruction counts and into outcomes
 * for conditional instructions. BlockFeed is told of each block as it starts, passes it to an
 * ExecutionSink, and can judge how a block's final condition went only when the next block
 * arrives. ExecutionCounts keeps runs under a packed key, start address in the upper 32 bits and
 * instruction count in the lower, and expands them later by decoding the image. The decoding walks
 * step by instruction width, so a start address has to lie on an instruction boundary.
 */
#include "coverage/execution.h"

#include "vboard/emulated/thumb.h"

#include <fmt/format.h>
#include <fmt/ostream.h>

#include <algorithm>
#include <istream>
#include <ostream>
#include <sstream>

namespace coverage {

namespace {

// IT's mask: how many instructions it makes conditional (1 to 4).
unsigned it_length(std::uint16_t hw1) {
  // The lowest set bit of the mask marks the end: 0x8 gives 1, 0x4 or 0xC gives 2, 0x1 gives 4.
  // The mask must not be zero, which is_it rules out, because the loop stops only at a set bit.
  const unsigned mask = hw1 & 0xFU;
  unsigned n = 4;
  for (unsigned bit = 1; (mask & bit) == 0; bit <<= 1)
    --n;
  return n;
}

// With a zero mask the same 0xBFxx pattern encodes hints such as NOP, which open no IT block.
bool is_it(std::uint16_t hw1) { return (hw1 & 0xFF00U) == 0xBF00U && (hw1 & 0xFU) != 0; }

// An instruction that may move the PC elsewhere than the next instruction:
// only such a one can end a block under IT with its condition visible in
// where the next block starts.
bool writes_pc(std::uint16_t hw1, std::uint16_t hw2) {
  if ((hw1 & 0xF800U) == 0xE000U) return true;                               // B (16-bit)
  if ((hw1 & 0xFF00U) == 0x4700U) return true;                               // BX, BLX
  if ((hw1 & 0xFF00U) == 0xBD00U) return true;                               // POP {..., pc}
  if ((hw1 & 0xFF87U) == 0x4687U) return true;                               // MOV pc, Rm
  // B.W and BL share the first halfword and differ in bit 14 of the second; the mask leaves out
  // bit 13, which belongs to the branch offset.
  if ((hw1 & 0xF800U) == 0xF000U && (hw2 & 0xD000U) == 0x9000U) return true; // B.W
  if ((hw1 & 0xF800U) == 0xF000U && (hw2 & 0xD000U) == 0xD000U) return true; // BL
  if (hw1 == 0xE8BDU && (hw2 & 0x8000U) != 0) return true;                   // POP.W {..., pc}
  if ((hw1 & 0xFFF0U) == 0xF8D0U || (hw1 & 0xFFF0U) == 0xF850U)              // LDR.W pc, [...]
    return (hw2 >> 12) == 0xFU;
  return false;
}

} // namespace

bool is_conditional_branch(std::uint16_t hw1, std::uint16_t hw2) {
  // Condition values 0xE and 0xF in this pattern are UDF and SVC, not branches; the wide form
  // below excludes the same two values.
  if ((hw1 & 0xF000U) == 0xD000U) return ((hw1 >> 8) & 0xFU) < 0xEU; // B<c> (16-bit)
  if ((hw1 & 0xF500U) == 0xB100U) return true;                       // CBZ, CBNZ
  if ((hw1 & 0xF800U) == 0xF000U && (hw2 & 0xD000U) == 0x8000U)      // B<c>.W
    return ((hw1 >> 6) & 0xFU) < 0xEU;
  return false;
}

ImageCode ImageCode::of(const vboard::ElfImage &image) {
  ImageCode code;
  for (const auto &s : image.segments()) {
    if (!s.executable || s.bytes.empty()) continue;
    if (code.bytes.empty()) {
      code.base = s.load_address;
      code.bytes = s.bytes;
    } else if (s.load_address >= code.base) {
      // Offsets count from the first executable segment. With base 0x08000000, a segment of 0x100
      // bytes at 0x08000200 grows the array to 0x300 bytes, and the gap before it reads as zero.
      const std::size_t at = s.load_address - code.base;
      if (code.bytes.size() < at + s.bytes.size()) code.bytes.resize(at + s.bytes.size());
      std::copy(s.bytes.begin(), s.bytes.end(), code.bytes.begin() + static_cast<long>(at));
    }
  }
  return code;
}

std::uint16_t ImageCode::halfword(std::uint32_t address) const {
  if (!contains(address)) return 0;
  const std::size_t at = address - base;
  return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

void for_each_instruction(const ImageCode &code, std::uint32_t from, std::uint32_t to,
                          const std::function<void(std::uint32_t, bool)> &fn) {
  unsigned in_it = 0;
  for (std::uint32_t address = from; address < to && code.contains(address);) {
    const std::uint16_t hw1 = code.halfword(address);
    const bool wide = vboard::thumb::is_wide(hw1);
    const std::uint16_t hw2 = wide ? code.halfword(address + 2) : 0;
    fn(address, (in_it > 0 && writes_pc(hw1, hw2)) || is_conditional_branch(hw1, hw2));
    // Updated only after the instruction has been judged, so IT does not count itself. An IT over
    // two instructions sets 2; the next two see 2 and 1, the third sees 0.
    in_it = is_it(hw1) ? it_length(hw1) : in_it > 0 ? in_it - 1 : 0;
    address += wide ? 4U : 2U;
  }
}

// Replays a run to find where it ended. Each step overwrites the result, so what remains describes
// the last instruction decoded; with no instructions, or an address outside the code, both
// addresses stay at the start and nothing is conditional.
RunEnd run_end(const ImageCode &code, std::uint32_t address, std::uint32_t instructions) {
  RunEnd end{address, address, false};
  unsigned in_it = 0; // instructions left under the last IT
  for (std::uint32_t i = 0; i < instructions && code.contains(address); ++i) {
    const std::uint16_t hw1 = code.halfword(address);
    const bool wide = vboard::thumb::is_wide(hw1);
    const std::uint16_t hw2 = wide ? code.halfword(address + 2) : 0;
    end.last = address;
    end.conditional = (in_it > 0 && writes_pc(hw1, hw2)) || is_conditional_branch(hw1, hw2);
    in_it = is_it(hw1) ? it_length(hw1) : in_it > 0 ? in_it - 1 : 0;
    address += wide ? 4U : 2U;
  }
  end.next = address;
  return end;
}

std::map<std::uint32_t, std::uint64_t>
ExecutionCounts::per_instruction(const std::vector<std::uint8_t> &bytes,
                                 std::uint32_t code_base) const {
  ImageCode code{code_base, bytes};
  std::map<std::uint32_t, std::uint64_t> out;
  for (const auto &[key, count] : runs_) {
    auto address = static_cast<std::uint32_t>(key >> 32);
    const auto n = static_cast<std::uint32_t>(key & 0xFFFFFFFFU);
    for (std::uint32_t i = 0; i < n && code.contains(address); ++i) {
      // Overlapping runs add up: 5 passes over three narrow instructions from 0x100 and 2 passes
      // over one at 0x104 give 0x104 a count of 7.
      out[address] += count;
      address += vboard::thumb::is_wide(code.halfword(address)) ? 4U : 2U;
    }
  }
  return out;
}

void ExecutionCounts::merge(const ExecutionCounts &other) {
  for (const auto &[key, count] : other.runs_)
    runs_[key] += count;
  for (const auto &[address, c] : other.conditions_) {
    auto &mine = conditions_[address];
    mine.passed += c.passed;
    mine.failed += c.failed;
  }
}

void ExecutionCounts::save(std::ostream &out) const {
  for (const auto &[key, count] : runs_)
    fmt::print(out, "run {:x} {} {}\n", key >> 32, key & 0xFFFFFFFFU, count);
  for (const auto &[address, c] : conditions_)
    fmt::print(out, "cond {:x} {} {}\n", address, c.passed, c.failed);
}

// Adds to the counts already held, so loading several files sums them. Reading stops at the first
// bad line, and the lines before it stay applied.
std::optional<std::string> ExecutionCounts::load(std::istream &in) {
  std::string line;
  for (int n = 1; std::getline(in, line); ++n) {
    std::istringstream fields(line);
    std::string kind;
    std::uint64_t address = 0, a = 0, b = 0;
    // Only the address is hexadecimal, matching what save prints; the two numbers after it are
    // decimal.
    fields >> kind >> std::hex >> address >> std::dec >> a >> b;
    if (!fields || address > 0xFFFFFFFFU || (kind != "run" && kind != "cond"))
      return fmt::format("line {}: expected 'run <address> <instructions> <count>' or 'cond "
                         "<address> <passed> <failed>', got '{}'",
                         n, line);
    if (kind == "run") {
      // A larger count would spill into the address half of the key.
      if (a > 0xFFFFFFFFU) return fmt::format("line {}: too many instructions in a run", n);
      runs_[(address << 32) | a] += b;
    } else {
      auto &c = conditions_[static_cast<std::uint32_t>(address)];
      c.passed += a;
      c.failed += b;
    }
  }
  return std::nullopt;
}

BlockFeed::BlockFeed(const vboard::ElfImage &image, ExecutionSink &sink)
    : code_(ImageCode::of(image)), sink_(sink) {}

// Decodes a given block once and caches its end. on_block keeps a pointer to the result, so ends_
// must be a container whose elements stay in place when others are inserted.
const RunEnd &BlockFeed::end_of(std::uint32_t address, std::uint32_t instructions) {
  const std::uint64_t key = (std::uint64_t{address} << 32) | instructions;
  auto it = ends_.find(key);
  if (it == ends_.end()) it = ends_.emplace(key, run_end(code_, address, instructions)).first;
  return it->second;
}

void BlockFeed::on_block(std::uint32_t address, std::uint32_t instructions, std::uint32_t) {
  // A start other than the fall-through address means the condition passed. For a narrow branch at
  // 0x104, a next block at 0x120 reports true and one at 0x106 reports false.
  if (prev_ != nullptr && prev_->conditional) sink_.condition(prev_->last, address != prev_->next);
  sink_.executed(address, instructions);
  prev_ = instructions != 0 ? &end_of(address, instructions) : nullptr;
}

// The handler's first block does not follow from the interrupted one's condition, so that block is
// set aside. A stack is needed because handlers can nest.
void BlockFeed::on_entry(int, bool) {
  interrupted_.push_back(prev_);
  prev_ = nullptr;
}

void BlockFeed::on_return(int) {
  // A return with no recorded entry leaves no block to resume from, so the next one is judged
  // against nothing.
  if (interrupted_.empty()) {
    prev_ = nullptr;
    return;
  }
  prev_ = interrupted_.back();
  interrupted_.pop_back();
}

} // namespace coverage
