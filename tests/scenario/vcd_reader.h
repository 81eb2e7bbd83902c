// Reads a value change dump back, strictly enough to catch a file a
// waveform viewer would refuse.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace scenario::testing {

// Changes stay in file order, and since the parser below makes timestamps rise, their times never
// go down. The lookups depend on that order.
struct VcdTrace {
  std::string scope;
  std::string type; // "wire", or "real" for a number
  unsigned width = 0;
  std::vector<std::pair<std::uint64_t, std::string>> changes; // (time, value)
  // Value at `t`: "0", "1", "z", or a number (a real's decimal text).
  std::string at(std::uint64_t t) const {
    // "?" is the answer for a time before the first change, or for a trace that never changed.
    std::string v = "?";
    // The last change not later than `t` wins, so with "0" at 0 and "1" at 5, time 4 gives "0" and
    // time 5 gives "1". Of two writes at one time, the later in the file counts.
    for (const auto &[when, value] : changes)
      if (when <= t) v = value;
    return v;
  }
  std::uint64_t number_at(std::uint64_t t) const { return number(at(t)); }
  std::uint64_t number(const std::string &v) const {
    // A wire's digits are binary, so "101" gives 5. A real is read up to its decimal point, so
    // "2.5" gives 2. "z" and "?" hold no digits and make stoull throw.
    return std::stoull(v, nullptr, type == "real" ? 10 : 2);
  }
};

struct Vcd {
  std::string timescale;
  std::map<std::string, VcdTrace> traces; // by name
  std::uint64_t last_time = 0;
  int redundant_writes = 0; // a value written again unchanged

  static Vcd parse(const std::string &text) {
    Vcd vcd;
    std::istringstream in(text);
    std::string tok;
    std::map<std::string, std::string> names; // id -> name
    std::vector<std::string> scopes;
    auto expect_end = [&] {
      if (!(in >> tok) || tok != "$end") throw std::runtime_error("missing $end");
    };
    while (in >> tok && tok != "$enddefinitions") {
      if (tok == "$timescale") {
        in >> vcd.timescale;
        // The timescale must be a single token: "1ns" passes, while "1 ns" fails here because "ns"
        // stands where $end should.
        expect_end();
      } else if (tok == "$scope") {
        std::string kind, name;
        in >> kind >> name;
        scopes.push_back(name);
        expect_end();
      } else if (tok == "$upscope") {
        if (scopes.empty()) throw std::runtime_error("$upscope without $scope");
        scopes.pop_back();
        expect_end();
      } else if (tok == "$var") {
        std::string type, id, name;
        unsigned width = 0;
        in >> type >> width >> id >> name;
        if ((type != "wire" && type != "real") || width == 0 || (type == "real" && width != 64))
          throw std::runtime_error("bad $var " + name);
        // Traces are keyed by bare name, so a name must be unique across all scopes, not just
        // within its own.
        if (vcd.traces.count(name)) throw std::runtime_error("duplicate name " + name);
        names[id] = name;
        vcd.traces[name].width = width;
        vcd.traces[name].type = type;
        // Only the innermost scope is kept, not the path to it.
        vcd.traces[name].scope = scopes.empty() ? "" : scopes.back();
        expect_end();
      } else if (tok == "$version" || tok == "$comment" || tok == "$date") {
        while (in >> tok && tok != "$end") {
        }
      } else {
        throw std::runtime_error("unexpected header token " + tok);
      }
    }
    // The header loop also ends when the input runs out; the last token tells the two cases apart.
    if (tok != "$enddefinitions") throw std::runtime_error("no $enddefinitions");
    expect_end();
    if (!scopes.empty()) throw std::runtime_error("unclosed $scope");

    std::uint64_t now = 0;
    bool any_time = false;
    auto set = [&](const std::string &id, const std::string &value) {
      auto it = names.find(id);
      if (it == names.end()) throw std::runtime_error("undeclared id " + id);
      auto &trace = vcd.traces[it->second];
      // A repeated value is counted but still stored, and a trace's first value never counts as a
      // repeat.
      if (!trace.changes.empty() && trace.changes.back().second == value) ++vcd.redundant_writes;
      trace.changes.emplace_back(now, value);
    };
    while (in >> tok) {
      // The initial values between these two markers are read as ordinary changes, at time 0 if no
      // timestamp came first.
      if (tok == "$dumpvars" || tok == "$end") continue;
      if (tok[0] == '#') {
        std::uint64_t t = std::stoull(tok.substr(1));
        // `now` starts at 0, so without `any_time` a first "#0" would be refused. After that an
        // equal time is refused too.
        if (any_time && t <= now) throw std::runtime_error("time does not increase at " + tok);
        now = t;
        any_time = true;
      } else if (tok[0] == 'b') {
        // A vector's id is a token of its own, unlike a scalar's, which follows its value directly
        // as in "1!".
        std::string id;
        in >> id;
        std::string bits = tok.substr(1);
        if (bits.find_first_not_of("01") != std::string::npos)
          throw std::runtime_error("bad vector " + tok);
        // Fewer bits than the declared width are fine, since a dump may drop leading zeros.
        if (bits.size() > vcd.traces[names.at(id)].width)
          throw std::runtime_error("vector wider than its $var: " + tok);
        set(id, bits);
      } else if (tok[0] == 'r') {
        std::string id;
        in >> id;
        if (vcd.traces[names.at(id)].type != "real")
          throw std::runtime_error("real on a wire " + tok);
        std::size_t used = 0;
        (void)std::stod(tok.substr(1), &used);
        // stod stops quietly at the first character it can't use: for "r1.5abc" it uses 3 of 6
        // characters, and the mismatch refuses the token.
        if (used != tok.size() - 1) throw std::runtime_error("bad real " + tok);
        set(id, tok.substr(1));
      } else if (std::string{"01zx"}.find(tok[0]) != std::string::npos) {
        set(tok.substr(1), tok.substr(0, 1));
      } else {
        throw std::runtime_error("unexpected token " + tok);
      }
    }
    // This is the last timestamp even when no change follows it, so a dump's closing time can be
    // checked.
    vcd.last_time = now;
    return vcd;
  }
};

} // namespace scenario::testing
