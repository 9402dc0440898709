// Writes filter_table.cpp: the launcher's seccomp filters as compiled by libseccomp on the build
// machine, so that launches load them as they are.
//   qvn-filter-table-gen OUTPUT

#include <cstdio>
#include <fstream>
#include <string>

#include "sandbox_exec/syscall_filter.hpp"

namespace {

// Renders the program as a C++ array definition, sixteen decimal bytes to a line.
std::string table(const char* name, const std::string& program) {
  std::string out = "constexpr unsigned char " + std::string(name) + "[] = {";
  for (std::size_t i = 0; i < program.size(); ++i) {
    if (i % 16 == 0) out += "\n   ";
    // The cast keeps bytes above 127 positive: where char is signed, 255 would print as -1, which
    // an unsigned char array refuses in braces.
    out += " " + std::to_string(static_cast<unsigned char>(program[i])) + ",";
  }
  return out + "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  using qvn::sandbox_exec::compile_syscall_filter;
  if (argc != 2) {
    std::fprintf(stderr, "usage: qvn-filter-table-gen OUTPUT\n");
    return 64;
  }
  std::string error;
  const auto open = compile_syscall_filter({false}, error);
  // The second variant is compiled only if the first succeeded, so `error` still holds the first
  // failure's text. The output file is opened after both, so a failed compilation leaves an
  // existing one untouched.
  const auto closed = open ? compile_syscall_filter({true}, error) : std::nullopt;
  if (!open || !closed) {
    std::fprintf(stderr, "qvn-filter-table-gen: %s\n", error.c_str());
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Written by qvn-filter-table-gen when the launcher is built.\n"
         "#include \"sandbox_exec/filter_table.hpp\"\n\n"
         "namespace qvn::sandbox_exec {\n\nnamespace {\n\n"
      << table("kOpen", *open) << "\n"
      << table("kUnixDenied", *closed)
      << "\n}  // namespace\n\n"
         "std::string_view compiled_filter(const SyscallFilter& filter) {\n"
         "  if (filter.deny_unix_sockets) return {reinterpret_cast<const char*>(kUnixDenied), sizeof kUnixDenied};\n"
         "  return {reinterpret_cast<const char*>(kOpen), sizeof kOpen};\n"
         "}\n\n}  // namespace qvn::sandbox_exec\n";
  // Closing flushes what is buffered, so a failed open, write or flush shows in the stream's state
  // and becomes exit status 1.
  out.close();
  return out ? 0 : 1;
}
