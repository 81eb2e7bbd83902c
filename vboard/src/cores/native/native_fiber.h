// The firmware's own stack and the two contexts the native core switches
// between, and what of them a snapshot keeps. Private to the native core.
#pragma once

#include "vboard/native_core.h"

#include <ucontext.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VB_ASAN 1
#endif

namespace vboard {

struct NativeCore::Fiber {
  static constexpr std::size_t kStackSize = 1U << 20;
  ucontext_t host{};
  ucontext_t firmware{};
  std::vector<char> stack = std::vector<char>(kStackSize);
  bool started = false;
#if defined(VB_ASAN)
  void *fake_stack = nullptr;
  const void *host_bottom = nullptr;
  std::size_t host_size = 0;
#endif

  void to_firmware() {
#if defined(VB_ASAN)
    __sanitizer_start_switch_fiber(&fake_stack, stack.data(), stack.size());
#endif
    swapcontext(&host, &firmware);
#if defined(VB_ASAN)
    __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  }
  void to_host() {
#if defined(VB_ASAN)
    void *fs = nullptr;
    __sanitizer_start_switch_fiber(&fs, host_bottom, host_size);
#endif
    swapcontext(&firmware, &host);
#if defined(VB_ASAN)
    __sanitizer_finish_switch_fiber(fs, &host_bottom, &host_size);
#endif
  }
};

} // namespace vboard
