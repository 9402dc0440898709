#pragma once
// File-system failures reach the service in the wording of Node.js: the libuv code, its message,
// the system call and the path ("ENOENT: no such file or directory, open '/x/y'"), and Node.js's
// refusal of a value holding a NUL character, with the value rendered as util.inspect shows it.
// Every function returns text and never fails.

#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qvn::node_error {

// The code name ("ENOENT") of an operating-system error number, or nullopt when the number has
// no row in the table. Rows are keyed by the symbolic constants, so the numbers are Linux's.
std::optional<std::string_view> code(int errnum);
// Same, for an error that carries an operating-system number (system or generic category);
// other errors have none.
std::optional<std::string_view> code(const std::error_code& error);

// "CODE: message, syscall 'path'" (without a path: "CODE: message, syscall"). A number without
// a row reads "Unknown system error -N" for both code and message; an error without an
// operating-system number counts as 0. The path is inserted as given, unescaped.
std::string format(int errnum, std::string_view syscall,
                   std::optional<std::string_view> path = std::nullopt);
std::string format(const std::error_code& error, std::string_view syscall,
                   std::optional<std::string_view> path = std::nullopt);

// The value as one quoted string, with util.inspect's choice of quote and escapes.
std::string quote(std::string_view value);
// util.inspect of a string: from 77 UTF-16 units on, a value holding line feeds is split after
// each one into quoted strings joined by " +", a line feed and two spaces.
std::string inspect_string(std::string_view value);
// The inspected value, cut to at most 128 UTF-16 units (never inside a code point) plus "...".
std::string received(std::string_view value);

// "The argument 'path' must be a string, Uint8Array, or URL without null bytes. Received ..."
std::string null_bytes(std::string_view path);
// "The argument '<name>' must be a string without null bytes. Received ..."
std::string null_bytes_arg(std::string_view name, std::string_view value);

}  // namespace qvn::node_error
