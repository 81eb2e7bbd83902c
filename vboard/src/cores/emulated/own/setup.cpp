// Setting the back-end up: the flash as the image programs it, both RAMs
// as they power up (a fixed non-zero pattern, the image's own variables as
// it defines them, as on the native board), the engine mapped onto them and
// onto the chip's bus, the stop loops, power-on from the vector table.
#include "own_core.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace vboard {

EmulatedCore::Own::Own(Chip &chip, const std::string &path)
    : chip_(chip), image_(ElfImage::load(path)), flash_(kFlashSize, 0xFF),
      sram_(kSramSize, kPowerOnRam), ccm_(kCcmSize, kPowerOnRam) {
  for (const ElfSegment &seg : image_.segments()) {
    const std::uint64_t end = std::uint64_t{seg.load_address} + seg.bytes.size();
    if (seg.load_address < kFlashBase || end > kFlashBase + kFlashSize)
      throw std::runtime_error("firmware image " + path + ": a segment lies outside the flash");
  }
  load_flash();
  for (const ElfSegment &seg : image_.segments()) {
    if (seg.run_address == seg.load_address) continue;
    std::vector<std::uint8_t> bytes(seg.bytes);
    bytes.resize(seg.memory_size, 0);
    std::uint8_t *p = ram_at(seg.run_address, static_cast<std::uint32_t>(bytes.size()));
    if (p == nullptr)
      throw std::runtime_error("firmware image " + path + ": a data segment lies outside the RAM");
    std::memcpy(p, bytes.data(), bytes.size());
  }
  eng_.map_flash(flash_.data(), kFlashSize);
  eng_.map_sram(sram_.data(), kSramSize);
  eng_.map_ccm(ccm_.data(), kCcmSize);
  eng_.set_bus(&chip_.bus);
  eng_.set_bus_hook({&Own::bus_before, &Own::bus_after, this});
  stops_ = StopRanges(image_);
}

void EmulatedCore::Own::load_flash() {
  std::fill(flash_.begin(), flash_.end(), std::uint8_t{0xFF});
  for (const ElfSegment &seg : image_.segments())
    if (!seg.bytes.empty())
      std::memcpy(flash_.data() + (seg.load_address - kFlashBase), seg.bytes.data(),
                  seg.bytes.size());
  flash_written_ = false;
}

void EmulatedCore::Own::power_on() {
  started_ = true;
  std::uint32_t sp = 0, pc = 0;
  load(0, &sp, 4);
  load(4, &pc, 4);
  engine::CpuState &s = eng_.state();
  s.set_ipsr(0);
  s.set_control(0);
  s.set_msp(sp);
  s.thumb = (pc & 1U) != 0;
  s.itstate = 0;
  s.r[15] = pc & ~1U;
  s.monitor_open = false;
  eng_.note_branch();
  config_stale_ = true;
}

const std::uint8_t *EmulatedCore::Own::flash_at(std::uint32_t addr, std::uint32_t len) const {
  if (addr - kFlashBase < kFlashSize && len <= kFlashSize - (addr - kFlashBase))
    return flash_.data() + (addr - kFlashBase);
  if (addr < kFlashSize && len <= kFlashSize - addr) return flash_.data() + addr;
  return nullptr;
}

const std::uint8_t *EmulatedCore::Own::ram_at(std::uint32_t addr, std::uint32_t len) const {
  if (addr - kSramBase < kSramSize && len <= kSramSize - (addr - kSramBase))
    return sram_.data() + (addr - kSramBase);
  if (addr - kCcmBase < kCcmSize && len <= kCcmSize - (addr - kCcmBase))
    return ccm_.data() + (addr - kCcmBase);
  return nullptr;
}

std::uint8_t *EmulatedCore::Own::ram_at(std::uint32_t addr, std::uint32_t len) {
  return const_cast<std::uint8_t *>(static_cast<const Own *>(this)->ram_at(addr, len));
}

bool EmulatedCore::Own::load(std::uint32_t addr, void *out, std::uint32_t len) const {
  const std::uint8_t *p = flash_at(addr, len);
  if (p == nullptr) p = ram_at(addr, len);
  if (p != nullptr && out != nullptr) std::memcpy(out, p, len);
  return p != nullptr;
}

bool EmulatedCore::Own::store(std::uint32_t addr, const void *in, std::uint32_t len) {
  if (flash_at(addr, len) != nullptr) flash_written_ = true;
  return eng_.write_memory(addr, in, len);
}

bool EmulatedCore::Own::in_stop_range(std::uint32_t pc) const { return stops_.contains(pc); }

RunState EmulatedCore::Own::state() const {
  return lockup_ ? RunState::hardfault_handler : stops_.at(pc());
}

} // namespace vboard
