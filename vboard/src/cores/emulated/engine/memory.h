// The core's view of memory: flash (and its boot alias at 0), SRAM and CCM
// are the board's own buffers, reached with one compare on the fast path;
// every other address goes to the bus's block table, and where nothing
// answers the access fails (a precise bus fault for the caller to report).
// Writes into RAM that holds decoded code drop those decodes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace vboard {
class Bus;
}

namespace vboard::engine {

class DecodeCache;

class Memory {
public:
  static constexpr std::uint32_t kFlashBase = 0x08000000, kSramBase = 0x20000000,
                                 kCcmBase = 0x10000000;
  static constexpr unsigned kCodeGranuleShift = 8; // 256-byte granules of RAM code

  void map_flash(std::uint8_t *p, std::uint32_t size) {
    flash_ = p;
    flash_size_ = size;
  }
  void map_sram(std::uint8_t *p, std::uint32_t size) {
    sram_ = p;
    sram_size_ = size;
    code_granules_.assign((size >> kCodeGranuleShift) + 1, 0);
    refresh_fast();
  }
  void map_ccm(std::uint8_t *p, std::uint32_t size) {
    ccm_ = p;
    ccm_size_ = size;
  }
  void set_bus(const Bus *bus) { bus_ = bus; }
  void set_cycles(std::uint64_t *cycles, const std::uint32_t *apb1, const std::uint32_t *apb2) {
    cycles_ = cycles;
    apb1_ = apb1;
    apb2_ = apb2;
  }
  void set_cache(DecodeCache *cache) { cache_ = cache; }
  // Called before and after every access that goes to the bus (a peripheral
  // or the System Control Space), so that the board brings its time up to
  // date before the access and looks at what it changed after.
  struct BusHook {
    void (*before)(void *ctx) = nullptr;
    void (*after)(void *ctx, std::uint32_t addr, bool write) = nullptr;
    void *ctx = nullptr;
  };
  void set_bus_hook(BusHook h) { hook_ = h; }

  // Guest accesses. False when nothing answers (or a store to flash).
  template <typename T> bool load(std::uint32_t a, T &out) {
    const std::uint32_t off = a - kSramBase;
    if (off < fast_sram_limit_) [[likely]] {
      std::memcpy(&out, sram_ + off, sizeof(T));
      return true;
    }
    if (read_log_ != nullptr) [[unlikely]]
      read_log_->push_back({a, sizeof(T)});
    std::uint32_t v = 0;
    if (!load_slow(a, sizeof(T), v)) return false;
    out = static_cast<T>(v);
    return true;
  }
  template <typename T> bool store(std::uint32_t a, T value) {
    const std::uint32_t off = a - kSramBase;
    if (off < fast_sram_limit_) [[likely]] {
      std::memcpy(sram_ + off, &value, sizeof(T));
      if (code_granules_[off >> kCodeGranuleShift] |
          code_granules_[(off + sizeof(T) - 1) >> kCodeGranuleShift]) [[unlikely]]
        drop_code(a, sizeof(T));
      return true;
    }
    return store_slow(a, sizeof(T), value);
  }

  // Host pointer to `len` bytes of flash, SRAM or CCM at `a`, or nullptr.
  std::uint8_t *host(std::uint32_t a, std::uint32_t len) const;
  // Instruction fetch of a halfword: false when there is no code memory there.
  bool fetch16(std::uint32_t a, std::uint16_t &hw) const;

  // RAM granules holding decoded code (the cache marks and clears them).
  void mark_code(std::uint32_t a) {
    const std::uint32_t off = a - kSramBase;
    if (off < sram_size_) code_granules_[off >> kCodeGranuleShift] = 1;
  }
  void clear_code_marks() { std::fill(code_granules_.begin(), code_granules_.end(), 0); }
  // Drops decodes of the bytes [a, a+len) (a debugger's or loader's write).
  void drop_code(std::uint32_t a, std::uint32_t len);

  // Watchpoints: while any is set every access takes the slow path.
  struct Watch {
    std::uint32_t addr, len;
    bool read, write;
  };
  void set_watches(std::vector<Watch> w) {
    watches_ = std::move(w);
    refresh_fast();
  }
  bool watching() const { return !watches_.empty(); }
  // A log of the loads that take the slow path (all of them while a watch
  // is set): the board learns what a polling loop reads. nullptr: none.
  struct Read {
    std::uint32_t addr, len;
  };
  void log_reads(std::vector<Read> *log) { read_log_ = log; }
  bool watch_hit = false;
  std::uint32_t watch_addr = 0;

private:
  bool load_slow(std::uint32_t a, unsigned size, std::uint32_t &v);
  bool store_slow(std::uint32_t a, unsigned size, std::uint32_t v);
  void check_watch(std::uint32_t a, unsigned size, bool write);
  // Any access of up to 4 bytes starting below the limit lies inside SRAM.
  void refresh_fast() {
    fast_sram_limit_ = watches_.empty() && sram_size_ >= 4 ? sram_size_ - 3 : 0;
  }

  std::uint8_t *flash_ = nullptr, *sram_ = nullptr, *ccm_ = nullptr;
  std::uint32_t flash_size_ = 0, sram_size_ = 0, ccm_size_ = 0;
  std::uint32_t fast_sram_limit_ = 0;
  std::vector<std::uint8_t> code_granules_;
  std::vector<Watch> watches_;
  std::vector<Read> *read_log_ = nullptr;
  const Bus *bus_ = nullptr;
  BusHook hook_;
  DecodeCache *cache_ = nullptr;
  std::uint64_t *cycles_ = nullptr;
  const std::uint32_t *apb1_ = nullptr, *apb2_ = nullptr;
};

} // namespace vboard::engine
