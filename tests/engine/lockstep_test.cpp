// The engine against the Unicorn-based reference, one encoding class at a
// time: random streams from random registers, flags, FP registers, FPSCR
// and memory. VBOARD_LOCKSTEP_LONG=1 runs thirty times as many.
#include "generators.h"

#include <gtest/gtest.h>

namespace lockstep {
namespace {

struct Class {
  const char *name;
  Generator gen;
  unsigned per_trial; // instructions generated per trial
  unsigned trials;
  bool whole = false; // run to the stream's end (IT blocks)
  unsigned after = 0; // instructions to run past the stream (at a branch's target)
};

const Class kClasses[] = {
    {"ShiftAddSubMovCmp16", shift_add_sub_mov_cmp16, 4, 1500},
    {"DataProcessing16", data_processing16, 4, 1500},
    {"HighRegisters16", high_registers16, 4, 1000},
    {"LoadStore16", load_store16, 4, 1500},
    {"Misc16", misc16, 3, 1500},
    {"LoadStoreMultiple16", multiple16, 2, 1000},
    {"Branches16", branches16, 2, 1000},
    {"DataProcessingModifiedImmediate", dp_modified_immediate, 4, 1500},
    {"DataProcessingPlainImmediate", dp_plain_immediate, 4, 1500},
    {"DataProcessingShiftedRegister", dp_shifted_register, 4, 1500},
    {"RegisterShiftsAndExtends", register_shifts_extends, 4, 1500},
    {"ParallelAddSubtract", parallel, 4, 1500},
    {"SaturatingReverseSelectClz", misc_register, 4, 1500},
    {"Multiply", multiply, 4, 1500},
    {"LongMultiplyDivide", long_multiply_divide, 4, 1500},
    {"LoadStoreSingle32", load_store32, 4, 1500},
    {"DualExclusiveTable", dual_exclusive_table, 1, 1500},
    {"LoadStoreMultiple32", multiple32, 2, 1000},
    {"BranchesAndControl32", branches_and_control32, 2, 1500},
    {"RegisterBranches", register_branches, 1, 1000, false, 1},
    {"ItBlocks", it_block, 1, 1500, true},
    {"FpTransfers", fp_transfers, 4, 1500},
};

class Lockstep : public ::testing::TestWithParam<Class> {};

TEST_P(Lockstep, AgreesWithTheReference) {
  const Class &c = GetParam();
  Subject engine;
  Reference reference;
  Gen g(0x5EED0000U + std::hash<std::string>{}(c.name));
  const unsigned trials = iterations(c.trials);
  unsigned failures = 0;
  for (unsigned i = 0; i < trials && failures < 3; ++i) {
    Trial t = g.start();
    for (unsigned k = 0; k < c.per_trial; ++k)
      c.gen(g, t);
    // Instructions in the stream (an IT block counts each of its own).
    unsigned n = 0;
    for (std::size_t h = 0; h < t.code.size(); ++n)
      h += vboard::engine::is_wide(t.code[h]) ? 2 : 1;
    t.steps = n + c.after;
    t.whole = c.whole;
    if (auto m = compare(engine, reference, t)) {
      ADD_FAILURE() << c.name << " trial " << i << ": " << *m;
      ++failures;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Classes, Lockstep, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<Class> &p) {
                           return std::string(p.param.name);
                         });

} // namespace
} // namespace lockstep
