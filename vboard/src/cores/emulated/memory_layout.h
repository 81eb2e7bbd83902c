// The chip's memories as the emulated core lays them out, and the sizes of
// an exception frame: the same for both back-ends of the core.
#pragma once

#include <cstdint>

namespace vboard::emulated {

struct MemoryLayout {
  static constexpr std::uint32_t kFlashBase = 0x08000000, kFlashSize = 0x00100000;
  static constexpr std::uint32_t kSramBase = 0x20000000, kSramSize = 0x00020000;
  static constexpr std::uint32_t kCcmBase = 0x10000000, kCcmSize = 0x00010000;
  // What RAM holds at power-on, before the start-up code clears it.
  static constexpr std::uint8_t kPowerOnRam = 0xA5;
  // An exception frame: r0-r3, r12, LR, PC, xPSR; with the FP context,
  // s0-s15, FPSCR and a reserved word more. xPSR bit 9 in a frame: a word of
  // padding keeps the frame 8-byte aligned.
  static constexpr std::uint32_t kBasicFrame = 0x20, kFpFrame = 0x68;
  static constexpr std::uint32_t kXpsrAlign = 1U << 9;
};

} // namespace vboard::emulated
