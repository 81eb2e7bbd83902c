// The size and stack report (scripts/image_report.py) on small call graphs
// written here in the compiler's .su/.ci formats: the worst case it adds up,
// and the file:line it names when an input is malformed or unbounded.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs the report script as a child process on small inputs and checks its exit status and printed
// text. A Unit collects .su and .ci lines in memory, and report() writes both files and starts the
// script on them. Most tests begin with the call graph of firmware_shape() and plant one defect on
// top; the weak callback test writes its own files and a link map instead. The fixture skips the
// tests when no Python can be run.
const fs::path kScript = fs::path(VBOARD_SOURCE_DIR) / "scripts" / "image_report.py";

struct Outcome {
  // Stays -1 when the command could not be started or was ended by a signal, so it never looks
  // like a normal exit.
  int status = -1;
  std::string out; // stdout and stderr together
};

// The command goes through the shell, so a program that is not found shows up as the shell's exit
// status 127, not as a failed popen.
Outcome run(const std::string &command) {
  Outcome r;
  FILE *p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 512> buf{};
  // A line longer than 511 characters arrives in several pieces, which are joined again here.
  // Reading to the end before pclose lets the child write all its output.
  while (std::fgets(buf.data(), static_cast<int>(buf.size()), p) != nullptr)
    r.out += buf.data();
  const int raw = ::pclose(p);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return r;
}

// Debian's interpreter when it is there: a version manager's shim in front of
// it on the PATH would add a second to every run.
const std::string kPython = fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";

bool have_python() { return run(kPython + " --version").status == 0; }

// One compilation unit: u.su and u.ci in a private directory.
class Unit {
public:
  // Every Unit in a process uses the same directory, so only one may exist at a time; the loops
  // below create a new one in each pass.
  Unit() : dir_(fs::temp_directory_path() / ("stack_report_" + std::to_string(::getpid()))) {
    fs::create_directories(dir_);
  }
  ~Unit() { fs::remove_all(dir_); }
  Unit(const Unit &) = delete;
  Unit &operator=(const Unit &) = delete;

  // A defined function: its .su line and its .ci node.
  void function(const std::string &name, int line, int bytes) {
    const std::string loc = "u.cpp:" + std::to_string(line) + ":6";
    su_ += loc + ":void " + name + "()\t" + std::to_string(bytes) + "\tstatic\n";
    ci_ += "node: { title: \"" + name + "\" label: \"void " + name + "()\\n" + loc + "\\n" +
           std::to_string(bytes) + " bytes (static)\" }\n";
  }
  // Adds an edge only. The callee need not be defined, which the unknown callee case relies on.
  void call(const std::string &from, const std::string &to) {
    ci_ +=
        "edge: { sourcename: \"" + from + "\" targetname: \"" + to + "\" label: \"u.cpp:1:1\" }\n";
  }
  // Takes a line unchecked and puts it after everything added so far, so its line number follows
  // from what came before.
  void raw_su(const std::string &line) { su_ += line + "\n"; }
  void raw_ci(const std::string &line) { ci_ += line + "\n"; }

  Outcome report() {
    std::ofstream(dir_ / "u.su") << su_;
    std::ofstream(dir_ / "u.ci") << "graph: { title: \"u.cpp\"\n" << ci_ << "}\n";
    // The script gets the path without an extension and finds u.su and u.ci from it.
    return run(kPython + " " + kScript.string() + " --unit " + (dir_ / "u").string());
  }
  fs::path path(const char *ext) const { return dir_ / (std::string("u") + ext); }

private:
  fs::path dir_;
  std::string su_;
  std::string ci_;
};

// The firmware's shape: thread, USART2 at level 1, three handlers at level 0.
void firmware_shape(Unit &u) {
  // No edge leads from here to main, yet the expected thread path starts with Reset_Handler, so
  // the script has to join the two itself.
  u.function("Reset_Handler", 1, 8);
  u.function("main", 2, 16);
  u.function("start", 3, 88);
  u.function("pass", 4, 40);
  u.function("steer", 5, 24);
  u.call("main", "start");
  // The losing branch: pass and steer need 40 + 24 = 64 bytes, less than the 88 of start, so the
  // report must take the larger sum and not the longer chain.
  u.call("main", "pass");
  u.call("pass", "steer");
  u.function("USART2_IRQHandler", 10, 24);
  u.function("receive", 11, 32);
  u.call("USART2_IRQHandler", "receive");
  u.function("ADC_IRQHandler", 20, 16);
  u.function("adc_done", 21, 8);
  u.call("ADC_IRQHandler", "adc_done");
  u.function("TIM1_CC_IRQHandler", 22, 0);
  u.function("serve", 23, 40);
  u.call("TIM1_CC_IRQHandler", "serve");
  u.function("SysTick_Handler", 24, 0);
}

class StackReport : public ::testing::Test {
protected:
  void SetUp() override {
    if (!have_python()) GTEST_SKIP() << "python3 is not installed";
  }
};

TEST_F(StackReport, AddsTheDeepestPathOfEachLayerAndTheFramesBetween) {
  Unit u;
  firmware_shape(u);
  const Outcome r = u.report();
  ASSERT_EQ(r.status, 0) << r.out;
  // Thread 8 + 16 + 88; USART2 24 + 32; level 0 the deeper TIM1 path 0 + 40.
  // Without the image to look into, both frames count as FP frames: 104 + 4.
  EXPECT_NE(r.out.find("stack           424 B"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("112  Reset_Handler 8 > main 16 > start 88"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("56  USART2_IRQHandler 24 > receive 32"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("40  TIM1_CC_IRQHandler 0 > serve 40"), std::string::npos) << r.out;
  // Handlers that share a level cannot pre-empt each other, so only the deepest counts and the
  // others are just listed, ADC with 16 + 8 = 24.
  EXPECT_NE(r.out.find("also ADC_IRQHandler 24, SysTick_Handler 0"), std::string::npos) << r.out;
}

TEST_F(StackReport, CallsToAWeakDefaultReachTheDefinitionTheLinkKept) {
  // The platform calls its own empty weak callback, which the compiler titles
  // like a local function ("platform.cpp:callback") in the node and the edge.
  // The system's callback in main.cpp replaces it at link time, and the map
  // shows that only main.obj's copy was kept.
  const fs::path dir =
      fs::temp_directory_path() / ("stack_report_weak_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "platform.su") << "platform.cpp:1:6:void irq()\t8\tstatic\n"
                                        "platform.cpp:2:6:void callback()\t0\tstatic\n";
  std::ofstream(dir / "platform.ci")
      << "graph: { title: \"platform.cpp\"\n"
         "node: { title: \"irq\" label: \"void irq()\\nplatform.cpp:1:6\\n8 bytes (static)\" }\n"
         "node: { title: \"platform.cpp:callback\" label: \"void callback()\\nplatform.cpp:2:6\\n0 "
         "bytes (static)\" }\n"
         "edge: { sourcename: \"irq\" targetname: \"platform.cpp:callback\" }\n}\n";
  std::ofstream(dir / "main.su") << "main.cpp:1:5:int main()\t16\tstatic\n"
                                    "main.cpp:9:6:void callback()\t64\tstatic\n";
  std::ofstream(dir / "main.ci")
      << "graph: { title: \"main.cpp\"\n"
         "node: { title: \"main\" label: \"int main()\\nmain.cpp:1:5\\n16 bytes (static)\" }\n"
         "node: { title: \"callback\" label: \"void callback()\\nmain.cpp:9:6\\n64 bytes "
         "(static)\" }\n}\n";
  // The map shows both forms the linker uses: a section with its address on the same line, and a
  // name alone with the address on the next line. The copy of callback that was kept has the
  // second form.
  std::ofstream(dir / "firmware.map") << "Discarded input sections\n\n"
                                         " .text.callback 0x00000000 0x2 platform.obj\n\n"
                                         "Linker script and memory map\n\n"
                                         ".text           0x08000000       0x40\n"
                                         " .text.irq      0x08000000       0x10 platform.obj\n"
                                         " .text.main     0x08000010       0x10 main.obj\n"
                                         " .text.callback\n"
                                         "                0x08000020       0x20 main.obj\n";
  // Only the map is passed, so the script must find the .su and .ci files from it. The --layer
  // option names irq as the root of an interrupt level.
  const Outcome r = run(kPython + " " + kScript.string() + " --map " +
                        (dir / "firmware.map").string() + " --layer irq");
  // Removed before the assertions, because a failed ASSERT returns at once and would leave the
  // directory behind.
  fs::remove_all(dir);
  ASSERT_EQ(r.status, 0) << r.out;
  // The platform's empty callback would give 8 + 0; reaching the one in main.cpp gives 8 + 64 =
  // 72.
  EXPECT_NE(r.out.find("72  irq 8 > callback 64"), std::string::npos) << r.out;
  // 16 for main, 72 for the interrupt and one frame of 108 make 196.
  EXPECT_NE(r.out.find("stack           196 B"), std::string::npos) << r.out;
}

TEST_F(StackReport, RefusesWhatCannotBeBounded) {
  struct Case {
    const char *name;
    // A lambda without captures converts to this plain function pointer; whatever a case needs
    // must come through the Unit.
    void (*plant)(Unit &);
    const char *expected;
  };
  const std::vector<Case> cases = {
      {"recursion", [](Unit &u) { u.call("steer", "pass"); },
       "recursion: main > pass > steer > pass"},
      {"indirect call",
       [](Unit &u) {
         // The compiler's placeholder node has neither a location nor a size, so the script must
         // accept it as a node and object only to the function that calls it.
         u.raw_ci("node: { title: \"__indirect_call\" label: \"Indirect Call Placeholder\" "
                  "shape : ellipse }");
         u.call("receive", "__indirect_call");
       },
       "receive makes an indirect call"},
      {"unknown callee", [](Unit &u) { u.call("serve", "mystery"); },
       "mystery (called by serve): no stack usage"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Unit u;
    firmware_shape(u);
    c.plant(u);
    const Outcome r = u.report();
    EXPECT_EQ(r.status, 1) << r.out;
    // The text matters as much as the status: an uncaught Python exception also exits with 1.
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
  }
}

TEST_F(StackReport, NamesFileAndLineOfAMalformedInput) {
  struct Case {
    const char *name;
    void (*plant)(Unit &);
    const char *ext;
    // Counted from 1. The planted line is the last entry in its file: 13 follows the 12 .su lines,
    // 20 follows the header, 12 nodes and 6 edges.
    int line;
    const char *expected;
  };
  const std::vector<Case> cases = {
      {"su without a byte count", [](Unit &u) { u.raw_su("u.cpp:90:1:void odd()\tstatic"); }, ".su",
       13, "expected 'file:line:col:function<TAB>bytes<TAB>static|dynamic"},
      {"su with an unknown qualifier",
       [](Unit &u) { u.raw_su("u.cpp:91:1:void odd()\t8\tsometimes"); }, ".su", 13,
       "expected 'file:line:col:function"},
      {"ci line that is neither node nor edge", [](Unit &u) { u.raw_ci("vertex: { }"); }, ".ci", 20,
       "expected 'node: { title: ... label: ... }'"},
      {"ci node without a frame size",
       [](Unit &u) { u.raw_ci("node: { title: \"odd\" label: \"void odd()\\nu.cpp:92:1\" }"); },
       ".ci", 20, "expected a label 'function\\nfile:line:col\\nN bytes (qualifier)'"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Unit u;
    firmware_shape(u);
    c.plant(u);
    const Outcome r = u.report();
    EXPECT_EQ(r.status, 1) << r.out;
    // Builds the "path:line: " prefix with the full path of the file, and the expected text must
    // follow it directly, so a right message at a wrong line fails.
    const std::string where = u.path(c.ext).string() + ":" + std::to_string(c.line) + ": ";
    EXPECT_NE(r.out.find(where + c.expected), std::string::npos) << r.out;
  }
}

// The two entries share name and location and differ only in size, 8 against 16. Nothing calls
// lone, so the mismatch must be refused even off every counted path.
TEST_F(StackReport, ANodeAndItsStackUsageLineMustAgree) {
  Unit u;
  firmware_shape(u);
  u.raw_su("u.cpp:30:6:void lone()\t8\tstatic");
  u.raw_ci("node: { title: \"lone\" label: \"void lone()\\nu.cpp:30:6\\n16 bytes (static)\" }");
  const Outcome r = u.report();
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("lone() uses 8 bytes (static) here but 16 bytes (static) in"),
            std::string::npos)
      << r.out;
}

} // namespace
