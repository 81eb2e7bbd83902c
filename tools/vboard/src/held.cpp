/*
 * Filters a changing value: a new one stays pending until it has lasted `limit_`, then becomes the
 * held value; one replaced sooner is counted as a glitch.
 */
#include "scenario/held.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace scenario {

void Glitches::add(vboard::Time duration, std::uint32_t value) {
  ++count;
  shortest = std::min(shortest, duration);
  highest = std::max(highest, value);
}

void Glitches::add(const Glitches &other) {
  if (other.empty()) return;
  count += other.count;
  shortest = std::min(shortest, other.shortest);
  highest = std::max(highest, other.highest);
}

std::string Glitches::str() const {
  return fmt::format("{} glitch{}, shortest {:.3f}us, highest {}", count, count == 1 ? "" : "es",
                     vboard::to_us(shortest), highest);
}

void HeldValue::advance(vboard::Time t) {
  if (pending_ && t - pending_->since >= limit_) {
    held_ = pending_->value;
    // Held from when it began, not from when it was confirmed: with a limit of 10, a change at 100
    // confirmed at 115 counts from 100.
    held_since_ = pending_->since;
    pending_.reset();
  }
}

void HeldValue::change(vboard::Time t, std::uint32_t v) {
  // Must come first, or a value that already lasted long enough would be counted as a glitch.
  advance(t);
  if (pending_) {
    if (v == pending_->value) return;
    // It changed again before it was held: a glitch.
    glitches_.add(t - pending_->since, pending_->value);
    pending_.reset();
  }
  if (v != held_) pending_ = Pending{t, v};
}

void HeldValue::finish() {
  if (!pending_) return;
  held_ = pending_->value;
  held_since_ = pending_->since;
  pending_.reset();
}

Glitches HeldValue::take_glitches() { return std::exchange(glitches_, Glitches{}); }

} // namespace scenario
