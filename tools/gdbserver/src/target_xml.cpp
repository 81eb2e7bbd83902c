/*
 * Supplies the target description that tells a debugger which registers this ARM M-profile core
 * has, how wide they are and how they are numbered, as one fixed XML text built into the program.
 */
#include "gdbserver/target_xml.h"

namespace gdbserver {

// A reg without regnum takes the number after the one before it, so inserting, removing or moving
// an entry renumbers those behind it up to the next explicit regnum. From r0 at 0, sp, lr and pc
// come out as 13, 14 and 15; from d0 at 23, d15 is 38, just below fpscr at 39. In number order the
// widths add up to 23 * 4 + 16 * 8 + 4 = 224 bytes. The XML declaration must stay directly behind
// the opening parenthesis, since XML allows nothing before it, not even a newline.
std::string_view target_xml() {
  // Register numbers are given outright so that `p`/`P` and the order of
  // `g` agree with this text whatever the debugger makes of the features.
  static constexpr std::string_view xml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32" regnum="0"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32" regnum="16"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr" regnum="17" group="system"/>
    <reg name="psp" bitsize="32" type="data_ptr" regnum="18" group="system"/>
  </feature>
  <feature name="org.vboard.arm.m-special">
    <reg name="primask" bitsize="32" regnum="19" group="system"/>
    <reg name="basepri" bitsize="32" regnum="20" group="system"/>
    <reg name="faultmask" bitsize="32" regnum="21" group="system"/>
    <reg name="control" bitsize="32" regnum="22" group="system"/>
  </feature>
  <feature name="org.gnu.gdb.arm.vfp">
    <reg name="d0" bitsize="64" type="ieee_double" regnum="23"/>
    <reg name="d1" bitsize="64" type="ieee_double"/>
    <reg name="d2" bitsize="64" type="ieee_double"/>
    <reg name="d3" bitsize="64" type="ieee_double"/>
    <reg name="d4" bitsize="64" type="ieee_double"/>
    <reg name="d5" bitsize="64" type="ieee_double"/>
    <reg name="d6" bitsize="64" type="ieee_double"/>
    <reg name="d7" bitsize="64" type="ieee_double"/>
    <reg name="d8" bitsize="64" type="ieee_double"/>
    <reg name="d9" bitsize="64" type="ieee_double"/>
    <reg name="d10" bitsize="64" type="ieee_double"/>
    <reg name="d11" bitsize="64" type="ieee_double"/>
    <reg name="d12" bitsize="64" type="ieee_double"/>
    <reg name="d13" bitsize="64" type="ieee_double"/>
    <reg name="d14" bitsize="64" type="ieee_double"/>
    <reg name="d15" bitsize="64" type="ieee_double"/>
    <reg name="fpscr" bitsize="32" type="int" group="float" regnum="39"/>
  </feature>
</target>
)";
  // The view refers to a string literal, which lives as long as the program, so callers may keep
  // it without copying.
  return xml;
}

} // namespace gdbserver
