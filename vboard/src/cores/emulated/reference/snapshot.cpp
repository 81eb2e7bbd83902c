// The emulated core's part of a board snapshot: the emulator's registers
// (its saved context), both RAMs, the flash when a debugger has written it,
// and the core's own bookkeeping (time not yet charged, the fetch and cache
// state of the cycle model, the loop detection, the run state). Restoring
// puts all of it back, so the same stimuli replay the same instructions.
#include "core_impl.h"

#include <cstring>
#include <stdexcept>

namespace vboard {

namespace {
template <typename... T> auto copy_of(const std::tuple<T &...> &refs) {
  return std::apply([](const auto &...r) { return std::make_tuple(r...); }, refs);
}
} // namespace

class EmulatedCore::Impl::SavedState final : public CoreState {
public:
  using Bookkeeping = decltype(copy_of(Impl::bookkeeping(std::declval<const Impl &>())));

  SavedState(const Impl &core, uc_context *saved)
      : owner(&core), context(saved), book(copy_of(Impl::bookkeeping(core))) {}
  ~SavedState() override { uc_context_free(context); }
  SavedState(const SavedState &) = delete;
  SavedState &operator=(const SavedState &) = delete;

  const Impl *owner;
  uc_context *context;
  Bookkeeping book;
  std::vector<std::uint8_t> sram, ccm;
  std::vector<std::uint8_t> flash; // empty: as the image programmed it
};

std::shared_ptr<const CoreState> EmulatedCore::Impl::save_state() const {
  uc_context *context = nullptr;
  if (uc_context_alloc(uc_, &context) != UC_ERR_OK)
    throw std::runtime_error("emulated core: cannot allocate a saved context");
  auto state = std::make_shared<SavedState>(*this, context);
  if (uc_context_save(uc_, context) != UC_ERR_OK)
    throw std::runtime_error("emulated core: cannot save the registers");
  state->sram = sram_;
  state->ccm = ccm_;
  if (flash_written_) state->flash = flash_;
  return state;
}

void EmulatedCore::Impl::restore_state(const CoreState &saved) {
  const auto *state = dynamic_cast<const SavedState *>(&saved);
  if (state == nullptr || state->owner != this)
    throw std::invalid_argument("emulated core: a saved state restores only on the core that "
                                "saved it");
  if (uc_context_restore(uc_, state->context) != UC_ERR_OK ||
      uc_mem_write(uc_, kSramBase, state->sram.data(), kSramSize) != UC_ERR_OK ||
      uc_mem_write(uc_, kCcmBase, state->ccm.data(), kCcmSize) != UC_ERR_OK)
    throw std::runtime_error("emulated core: cannot restore the registers and the RAM");
  const bool flash_changed = flash_written_ || !state->flash.empty();
  bookkeeping(*this) = state->book;
  if (flash_changed) {
    if (state->flash.empty())
      load_flash();
    else
      flash_ = state->flash;
    forget_code();
  }
  // The clock tree is restored by the board; the bus cycles follow from it.
  refresh_bus_cycles();
  refresh_at_blocks(); // a snapshot taken while halted inside a block resumes there
}

void EmulatedCore::Impl::write_flash(std::uint8_t *at, std::uint32_t value, unsigned size) {
  std::memcpy(at, &value, size);
  flash_written_ = true;
  forget_code();
}

// Translated and decoded code may be stale once the flash changed.
void EmulatedCore::Impl::forget_code() {
  std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
  other_blocks_.clear();
  uc_ctl_remove_cache(uc_, kFlashBase, kFlashBase + kFlashSize);
  uc_ctl_remove_cache(uc_, 0, kFlashSize);
}

} // namespace vboard
