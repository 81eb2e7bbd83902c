// The server's data commands: registers (`g`, `G`, `p`, `P`), memory (`m`,
// `M`, `X`) and breakpoints and watchpoints (`Z`, `z`).
#include "gdbserver/server.h"
#include "gdbserver/target_xml.h"
#include "wire.h"

#include <algorithm>
#include <vector>

namespace gdbserver {

using namespace wire;
using vboard::WatchKind;

// Turns a wire register number into a value and its width. `bytes` is set before the core is
// asked, so it holds the right width even when the read fails; read_registers() relies on that.
// Numbers below kWireCoreRegs go to the core unchanged, so its numbering must agree with the wire
// order there.
bool Server::register_value(unsigned wire, std::uint64_t &value, unsigned &bytes) const {
  std::uint32_t lo = 0, hi = 0;
  if (wire < kWireCoreRegs) {
    bytes = 4;
    if (!core_.read_register(wire, lo)) return false;
    value = lo;
    return true;
  }
  if (wire >= kWireD0 && wire < kWireD0 + 16) {
    bytes = 8;
    // Each d register is two consecutive s registers, the lower one holding the low word: wire 24
    // (d1) reads s2 into `lo` and s3 into `hi`.
    const unsigned s = vboard::dreg::kS0 + 2 * (wire - kWireD0);
    if (!core_.read_register(s, lo) || !core_.read_register(s + 1, hi)) return false;
    value = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  if (wire == kWireFpscr) {
    bytes = 4;
    if (!core_.read_register(vboard::dreg::kFpscr, lo)) return false;
    value = lo;
    return true;
  }
  return false;
}

// The inverse of register_value(). For a 32-bit register only the low word is used and the upper
// one is ignored.
bool Server::set_register_value(unsigned wire, std::uint64_t value) {
  const auto lo = static_cast<std::uint32_t>(value), hi = static_cast<std::uint32_t>(value >> 32);
  if (wire < kWireCoreRegs) return core_.write_register(wire, lo);
  if (wire >= kWireD0 && wire < kWireD0 + 16) {
    const unsigned s = vboard::dreg::kS0 + 2 * (wire - kWireD0);
    return core_.write_register(s, lo) && core_.write_register(s + 1, hi);
  }
  if (wire == kWireFpscr) return core_.write_register(vboard::dreg::kFpscr, lo);
  return false;
}

std::string Server::read_registers() const {
  std::string out;
  for (unsigned r = 0; r < kWireRegs; ++r) {
    std::uint64_t v = 0;
    unsigned bytes = 4;
    // An unreadable register still takes its full width, 8 or 16 `x` characters, because the
    // debugger finds each register by its offset in the reply.
    if (register_value(r, v, bytes))
      out += le_hex(v, bytes);
    else
      out.append(2 * bytes, 'x'); // unavailable
  }
  return out;
}

std::string Server::write_registers(std::string_view hex) {
  const auto bytes = from_hex(hex);
  if (!bytes) return std::string{kErrArgs};
  std::size_t at = 0;
  for (unsigned r = 0; r < kWireRegs; ++r) {
    // Must agree with the widths in register_value(), since `at` advances by it. A full set is 23
    // * 4 + 16 * 8 + 4 = 224 bytes; a packet of 64 bytes sets r0 to pc and stops there.
    const unsigned size = r >= kWireD0 && r < kWireD0 + 16 ? 8 : 4;
    if (at + size > bytes->size()) break; // a shorter packet sets the first ones
    set_register_value(r, le_value(std::span{*bytes}.subspan(at, size)));
    at += size;
  }
  return "OK";
}

std::string Server::read_register(std::string_view arg) const {
  const auto n = parse_hex(arg);
  std::uint64_t v = 0;
  unsigned bytes = 4;
  // The range is checked on the 64-bit number, before the cast could cut a large one down to a
  // valid register.
  if (!n || *n >= kWireRegs || !register_value(static_cast<unsigned>(*n), v, bytes))
    return std::string{kErrArgs};
  return le_hex(v, bytes);
}

std::string Server::write_register(std::string_view arg) {
  const auto eq = arg.find('=');
  if (eq == std::string_view::npos) return std::string{kErrArgs};
  const auto n = parse_hex(arg.substr(0, eq));
  const auto bytes = from_hex(arg.substr(eq + 1));
  // from_hex() turns empty text into an empty vector, not into nullopt, hence the separate check.
  // Eight bytes is the widest register and all that a 64-bit value can hold.
  if (!n || !bytes || bytes->empty() || bytes->size() > 8 || *n >= kWireRegs)
    return std::string{kErrArgs};
  return set_register_value(static_cast<unsigned>(*n), le_value(*bytes)) ? "OK"
                                                                         : std::string{kErrArgs};
}

std::string Server::read_memory(std::string_view arg) const {
  const auto range = addr_len(arg);
  if (!range) return std::string{kErrArgs};
  // Each byte takes two hex digits, and four characters go to `$`, `#` and the checksum: a packet
  // size of 4096 allows 2046 bytes. A reply may be shorter than what was asked for.
  const std::size_t len = std::min<std::size_t>(range->second, (options_.packet_size - 4) / 2);
  std::vector<std::uint8_t> bytes(len);
  if (core_.read_bytes(range->first, bytes)) return to_hex(bytes);
  // Part of it lies where nothing answers: the part before that, if any.
  std::size_t good = 0;
  // Goes byte by byte until the first that fails: if 16 bytes are asked for and the last 4 do not
  // answer, 12 are returned.
  while (good < len && core_.read_bytes(range->first + static_cast<std::uint32_t>(good),
                                        std::span{bytes}.subspan(good, 1)))
    ++good;
  if (good == 0) return std::string{kErrMemory};
  return to_hex(std::span{bytes}.first(good));
}

std::string Server::write_memory(std::string_view arg, bool binary) {
  // The first colon ends the address and length; binary data after it may contain colons of its
  // own.
  const auto colon = arg.find(':');
  if (colon == std::string_view::npos) return std::string{kErrArgs};
  const auto range = addr_len(arg.substr(0, colon));
  if (!range) return std::string{kErrArgs};
  const std::string_view data = arg.substr(colon + 1);
  std::vector<std::uint8_t> bytes;
  if (binary) {
    // PacketReader has already undone the escapes, so these are the bytes to store.
    bytes.assign(data.begin(), data.end());
  } else {
    auto decoded = from_hex(data);
    if (!decoded) return std::string{kErrArgs};
    bytes = std::move(*decoded);
  }
  if (bytes.size() != range->second) return std::string{kErrArgs};
  if (bytes.empty()) return "OK"; // the debugger probing for X
  return core_.write_bytes(range->first, bytes) ? "OK" : std::string{kErrMemory};
}

std::string Server::breakpoint(std::string_view arg, bool insert) {
  if (arg.size() < 3 || arg[1] != ',') return std::string{kErrArgs};
  const char type = arg[0];
  std::string_view rest = arg.substr(2);
  if (const auto semi = rest.find(';'); semi != std::string_view::npos)
    rest = rest.substr(0, semi); // conditions are the debugger's business
  const auto range = addr_len(rest);
  if (!range) return std::string{kErrArgs};
  const auto [address, kind] = *range;
  if (type == '0' || type == '1') {
    const bool hw = type == '1';
    if (insert) {
      // A repeated insert succeeds without reaching the core again. The first one decides the `hw`
      // flag, which stop_reply() later reads to name the kind of stop.
      if (breakpoints_.contains(address)) return "OK";
      if (!core_.insert_breakpoint(address)) return std::string{kErrRefused};
      breakpoints_[address] = hw;
    } else {
      // Removing a point that is not in the table also answers OK, without calling the core.
      if (breakpoints_.erase(address) != 0) core_.remove_breakpoint(address);
    }
    return "OK";
  }
  if (type >= '2' && type <= '4') {
    const WatchKind wk = type == '2'   ? WatchKind::write
                         : type == '3' ? WatchKind::read
                                       : WatchKind::access;
    // A watchpoint is identified by address, length and kind together, so a read and a write watch
    // on one address are separate entries.
    const auto same = [&](const Watch &w) {
      return w.address == address && w.length == kind && w.kind == wk;
    };
    const auto it = std::find_if(watches_.begin(), watches_.end(), same);
    if (insert) {
      if (it != watches_.end()) return "OK";
      // Recorded only once the core has accepted it, so that clear_points() removes just what was
      // really inserted.
      if (kind == 0 || !core_.insert_watchpoint(address, kind, wk)) return std::string{kErrRefused};
      watches_.push_back({address, kind, wk});
    } else if (it != watches_.end()) {
      core_.remove_watchpoint(address, kind, wk);
      watches_.erase(it);
    }
    return "OK";
  }
  return {}; // a kind of point this server does not offer
}

} // namespace gdbserver
