/*
 * Turns the second stage's instructions into text and back. `encode` writes five header lines in a
 * fixed order, then a marked line for each path and layout check, then "end". `decode` ties the
 * header lines to their line numbers, sorts the later ones by mark, and gives up at the first line
 * it cannot read. The two must change together: a header line or mark known to one side only makes
 * `decode` refuse the whole text.
 */
#include "sandbox_exec/stage_spec.hpp"

#include <charconv>
#include <utility>

namespace qvn::sandbox_exec {

namespace {

// Takes one number and the space after it off the front of `rest`: "12 34 " gives 12 and leaves
// "34 ". The whole word must be digits of the target type, so "12x " or a value too large for `T`
// fails, and `rest` then stays as it was.
template <typename T>
bool number(std::string_view& rest, T& out) {
  const auto sp = rest.find(' ');
  if (sp == std::string_view::npos) return false;
  const auto word = rest.substr(0, sp);
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), out);
  if (ec != std::errc() || end != word.data() + word.size()) return false;
  rest.remove_prefix(sp + 1);
  return true;
}

bool flag(std::string_view word, bool& out) {
  if (word != "0" && word != "1") return false;
  out = word == "1";
  return true;
}

// The kind is compared with the known ones before the cast, so no other character becomes a
// `Kind`. The path comes last and takes the rest of the line, so it may hold spaces.
bool check_line(std::string_view rest, LayoutCheck& c) {
  if (rest.size() < 2 || rest[1] != ' ') return false;
  const char kind = rest[0];
  if (kind != LayoutCheck::kBindOf && kind != LayoutCheck::kRoBindOf && kind != LayoutCheck::kEmptyDir &&
      kind != LayoutCheck::kFreshDir && kind != LayoutCheck::kEmptyFile && kind != LayoutCheck::kReadOnly)
    return false;
  c.kind = static_cast<LayoutCheck::Kind>(kind);
  rest.remove_prefix(2);
  if (!number(rest, c.dev) || !number(rest, c.ino) || !number(rest, c.mode) || rest.empty() || rest[0] != '/')
    return false;
  c.path = std::string(rest);
  return true;
}

// The list of paths a line's mark names; nothing for an unknown mark.
std::vector<std::string>* path_list(LandlockLayer& layer, char mark) {
  switch (mark) {
    case 'W':
      return &layer.writable;
    case 'S':
      return &layer.sealed;
    case 'D':
      return &layer.read_walk;
    case 'X':
      return &layer.read_skip;
    default:
      return nullptr;
  }
}

}  // namespace

std::string encode(const StageSpec& instructions) {
  const LandlockLayer& layer = instructions.layer;
  std::string out = "abi " + std::to_string(instructions.abi) + "\n";
  out += "writes " + std::string(layer.restrict_writes ? "1" : "0") + "\n";
  out += "reads " + std::string(layer.restrict_reads ? "1" : "0") + "\n";
  out += "tcp " + std::string(layer.deny_tcp ? "1" : "0") + "\n";
  out += "scope " + std::string(layer.scope ? "1" : "0") + "\n";
  // Each mark here needs its case in `path_list`.
  for (const auto& [mark, paths] : {std::pair{"W ", &layer.writable}, std::pair{"S ", &layer.sealed},
                                    std::pair{"D ", &layer.read_walk}, std::pair{"X ", &layer.read_skip}}) {
    for (const auto& p : *paths) out += mark + p + "\n";
  }
  for (const auto& c : instructions.checks) {
    out += "C ";
    out += static_cast<char>(c.kind);
    out += ' ' + std::to_string(c.dev) + ' ' + std::to_string(c.ino) + ' ' + std::to_string(c.mode) + ' ' + c.path + '\n';
  }
  out += "end\n";
  return out;
}

std::optional<StageSpec> decode(std::string_view text) {
  StageSpec instructions;
  LandlockLayer& layer = instructions.layer;
  int line_no = 0;
  bool ended = false;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // A last line without its line feed is refused, and so is any text after "end".
    if (nl == std::string_view::npos || ended) return std::nullopt;
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    ++line_no;
    bool ok = false;
    if (line_no == 1 && line.starts_with("abi ")) {
      line.remove_prefix(4);
      const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), instructions.abi);
      // `from_chars` reads a minus sign into an int, hence the range check.
      ok = ec == std::errc() && end == line.data() + line.size() && instructions.abi >= 0;
    } else if (line_no == 2 && line.starts_with("writes ")) {
      ok = flag(line.substr(7), layer.restrict_writes);
    } else if (line_no == 3 && line.starts_with("reads ")) {
      ok = flag(line.substr(6), layer.restrict_reads);
    } else if (line_no == 4 && line.starts_with("tcp ")) {
      ok = flag(line.substr(4), layer.deny_tcp);
    } else if (line_no == 5 && line.starts_with("scope ")) {
      ok = flag(line.substr(6), layer.scope);
    } else if (line_no > 5 && line.size() > 2 && line[1] == ' ' && line[2] == '/' && path_list(layer, line[0])) {
      path_list(layer, line[0])->emplace_back(line.substr(2));
      ok = true;
    } else if (line_no > 5 && line.starts_with("C ")) {
      LayoutCheck c;
      ok = check_line(line.substr(2), c);
      instructions.checks.push_back(std::move(c));
    } else if (line_no > 5 && line == "end") {
      ok = ended = true;
    }
    if (!ok) return std::nullopt;
  }
  // Without "end" the text was cut short; accepting it could drop paths or checks unnoticed.
  if (!ended) return std::nullopt;
  return instructions;
}

}  // namespace qvn::sandbox_exec
