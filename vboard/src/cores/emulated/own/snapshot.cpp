// The engine back-end's part of a board snapshot: the engine's CpuState
// and run state (cycle and instruction counts, load pipelining, the pending
// refill, the flash fetch state), both RAMs, the flash when a debugger or
// loader wrote it, and the back-end's own bookkeeping. Restoring puts all
// of it back, so the same stimuli replay the same instructions at the same
// cycles.
#include "own_core.h"

#include <stdexcept>

namespace vboard {

class EmulatedCore::Own::SavedState final : public CoreState {
public:
  const Own *owner = nullptr;
  engine::CpuState cpu;
  engine::Engine::RunState run;
  Book book;
  EmulatedStats stats;
  std::vector<std::uint8_t> sram, ccm;
  std::vector<std::uint8_t> flash; // empty: as the image programmed it
};

std::shared_ptr<const CoreState> EmulatedCore::Own::save_state() const {
  auto s = std::make_shared<SavedState>();
  s->owner = this;
  s->cpu = eng_.state();
  s->run = eng_.run_state();
  s->book = book_;
  s->stats = stats_;
  s->sram = sram_;
  s->ccm = ccm_;
  if (flash_written_) s->flash = flash_;
  return s;
}

void EmulatedCore::Own::restore_state(const CoreState &saved) {
  const auto *s = dynamic_cast<const SavedState *>(&saved);
  if (s == nullptr || s->owner != this)
    throw std::invalid_argument("emulated core: a saved state restores only on the core that "
                                "saved it");
  const bool flash_changed = flash_written_ || !s->flash.empty();
  eng_.state() = s->cpu;
  eng_.set_run_state(s->run);
  book_ = s->book;
  stats_ = s->stats;
  // Whatever was decoded from RAM or a written flash may be stale: the
  // writes go through the engine, which drops those decodes.
  eng_.write_memory(kSramBase, s->sram.data(), kSramSize);
  eng_.write_memory(kCcmBase, s->ccm.data(), kCcmSize);
  if (flash_changed) {
    // In place: the engine reads the flash through this very buffer.
    std::vector<std::uint8_t> bytes = s->flash;
    if (bytes.empty()) {
      load_flash();
      bytes = flash_;
    }
    eng_.write_memory(kFlashBase, bytes.data(), kFlashSize);
    flash_written_ = !s->flash.empty();
  }
  // The clock tree and the system registers are restored by the board.
  config_stale_ = true;
}

} // namespace vboard
