/*
 * Turns operating-system failures and refused values into message text. An error number is looked
 * up in one constant table by `find_row`, which both `code` and `format` use; a `std::error_code`
 * is first reduced to such a number by `os_number`. A value takes the other path: `quote` picks a
 * quote mark and escapes each code point, `inspect_string` may split the value into several quoted
 * pieces, `received` shortens the result, and the two null-byte functions put their sentence in
 * front. Nothing here is modified after start-up, so calls are independent and need no order.
 */
#include "core/js/node_error.hpp"

#include <array>
#include <cerrno>
#include <cstdlib>

#include "base/utf.hpp"
#include "core/js/js_text.hpp"

namespace qvn::node_error {

namespace {

// Both views point at string literals, so what `code` returns stays valid for the whole run.
struct Row {
  int errnum;
  std::string_view code;
  std::string_view message;
};

// libuv's messages, keyed by the symbolic constants of this system's <errno.h>.
constexpr Row kRows[] = {
    {EPERM, "EPERM", "operation not permitted"},
    {ENOENT, "ENOENT", "no such file or directory"},
    {ESRCH, "ESRCH", "no such process"},
    {EINTR, "EINTR", "interrupted system call"},
    {EIO, "EIO", "i/o error"},
    {ENXIO, "ENXIO", "no such device or address"},
    {E2BIG, "E2BIG", "argument list too long"},
    {ENOEXEC, "ENOEXEC", "exec format error"},
    {EBADF, "EBADF", "bad file descriptor"},
    {ENOMEM, "ENOMEM", "not enough memory"},
    {EACCES, "EACCES", "permission denied"},
    {EFAULT, "EFAULT", "bad address in system call argument"},
    {EBUSY, "EBUSY", "resource busy or locked"},
    {EEXIST, "EEXIST", "file already exists"},
    {EXDEV, "EXDEV", "cross-device link not permitted"},
    {ENODEV, "ENODEV", "no such device"},
    {ENOTDIR, "ENOTDIR", "not a directory"},
    {EISDIR, "EISDIR", "illegal operation on a directory"},
    {EINVAL, "EINVAL", "invalid argument"},
    {ENFILE, "ENFILE", "file table overflow"},
    {EMFILE, "EMFILE", "too many open files"},
    {ENOTTY, "ENOTTY", "inappropriate ioctl for device"},
    {ETXTBSY, "ETXTBSY", "text file is busy"},
    {EFBIG, "EFBIG", "file too large"},
    {ENOSPC, "ENOSPC", "no space left on device"},
    {ESPIPE, "ESPIPE", "invalid seek"},
    {EROFS, "EROFS", "read-only file system"},
    {EMLINK, "EMLINK", "too many links"},
    {EPIPE, "EPIPE", "broken pipe"},
    {ERANGE, "ERANGE", "result too large"},
    {EAGAIN, "EAGAIN", "resource temporarily unavailable"},
    {EALREADY, "EALREADY", "connection already in progress"},
    {ENOTSOCK, "ENOTSOCK", "socket operation on non-socket"},
    {EDESTADDRREQ, "EDESTADDRREQ", "destination address required"},
    {EMSGSIZE, "EMSGSIZE", "message too long"},
    {EPROTOTYPE, "EPROTOTYPE", "protocol wrong type for socket"},
    {ENOPROTOOPT, "ENOPROTOOPT", "protocol not available"},
    {EPROTONOSUPPORT, "EPROTONOSUPPORT", "protocol not supported"},
    {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT", "socket type not supported"},
    {ENOTSUP, "ENOTSUP", "operation not supported on socket"},
    {EAFNOSUPPORT, "EAFNOSUPPORT", "address family not supported"},
    {EADDRINUSE, "EADDRINUSE", "address already in use"},
    {EADDRNOTAVAIL, "EADDRNOTAVAIL", "address not available"},
    {ENETDOWN, "ENETDOWN", "network is down"},
    {ENETUNREACH, "ENETUNREACH", "network is unreachable"},
    {ECONNABORTED, "ECONNABORTED", "software caused connection abort"},
    {ECONNRESET, "ECONNRESET", "connection reset by peer"},
    {ENOBUFS, "ENOBUFS", "no buffer space available"},
    {EISCONN, "EISCONN", "socket is already connected"},
    {ENOTCONN, "ENOTCONN", "socket is not connected"},
    {ESHUTDOWN, "ESHUTDOWN", "cannot send after transport endpoint shutdown"},
    {ETIMEDOUT, "ETIMEDOUT", "connection timed out"},
    {ECONNREFUSED, "ECONNREFUSED", "connection refused"},
    {ELOOP, "ELOOP", "too many symbolic links encountered"},
    {ENAMETOOLONG, "ENAMETOOLONG", "name too long"},
    {EHOSTDOWN, "EHOSTDOWN", "host is down"},
    {EHOSTUNREACH, "EHOSTUNREACH", "host is unreachable"},
    {ENOTEMPTY, "ENOTEMPTY", "directory not empty"},
    {ENOSYS, "ENOSYS", "function not implemented"},
#ifdef EFTYPE
    {EFTYPE, "EFTYPE", "inappropriate file type or format"},
#endif
    {EOVERFLOW, "EOVERFLOW", "value too large for defined data type"},
    {ECANCELED, "ECANCELED", "operation canceled"},
    {EILSEQ, "EILSEQ", "illegal byte sequence"},
    {ENODATA, "ENODATA", "no data available"},
    {EPROTO, "EPROTO", "protocol error"},
};

// A linear scan in which the first row with the number wins, so if two constants shared a value
// the earlier row would decide. The pointer leads into the constant table and is null when there
// is no row.
const Row* find_row(int errnum) {
  for (const auto& row : kRows)
    if (row.errnum == errnum) return &row;
  return nullptr;
}

// Only these two categories carry errno values here. Another category numbers its errors its own
// way, so its value must not be looked up in the table. The 0 returned instead has no row: `code`
// gives nullopt and `format` writes "Unknown system error -0".
int os_number(const std::error_code& error) {
  const auto& cat = error.category();
  if (cat == std::system_category() || cat == std::generic_category()) return error.value();
  return 0;
}

constexpr std::size_t kSplitUnits = 77;
constexpr std::size_t kReceivedUnits = 128;

// Tries single, double, then backtick quotes, taking the first that the value does not contain. A
// value with "${" is kept out of backticks, where it would read as a template substitution. When
// none fits, the single quote is used although the value contains it, and `append_escaped` then
// has to escape it: it's becomes "it's", but with all three marks present it becomes 'it\'s...'.
char pick_quote(std::string_view value) {
  if (value.find('\'') == std::string_view::npos) return '\'';
  if (value.find('"') == std::string_view::npos) return '"';
  if (value.find('`') == std::string_view::npos && value.find("${") == std::string_view::npos)
    return '`';
  return '\'';
}

// Escapes only the single quote among the quote marks, because `pick_quote` chooses the double
// quote or backtick only for values without them. A change to that choice needs a matching case
// here.
void append_escaped(std::string& out, char32_t cp, char quote_char) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  switch (cp) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    case '\\': out += "\\\\"; return;
    case '\'':
      out += quote_char == '\'' ? "\\'" : "'";
      return;
    default:
      break;
  }
  // The remaining control characters take exactly two hex digits: 0x1B gives \x1B. The condition
  // holds `cp` to 0x9F at most, which keeps `cp >> 4` inside `kHex`.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
    out += "\\x";
    out.push_back(kHex[cp >> 4]);
    out.push_back(kHex[cp & 0xF]);
    return;
  }
  utf::append_utf8(out, cp);
}

}  // namespace

std::optional<std::string_view> code(int errnum) {
  const Row* row = find_row(errnum);
  if (row == nullptr) return std::nullopt;
  return row->code;
}

// An error outside the two accepted categories arrives here as 0 and so has no code.
std::optional<std::string_view> code(const std::error_code& error) {
  return code(os_number(error));
}

std::string format(int errnum, std::string_view syscall, std::optional<std::string_view> path) {
  std::string text;
  // Rows hold positive numbers, so a negative one never finds its row: -2 reads "Unknown system
  // error -2" even where ENOENT is 2. Widening to long long before taking the absolute value keeps
  // the smallest int from overflowing.
  if (const Row* row = find_row(errnum)) {
    text.append(row->code).append(": ").append(row->message);
  } else {
    // Callers may hand over a libuv-style negative number; the text always shows "-N".
    const std::string unknown =
        "Unknown system error -" + std::to_string(std::llabs(static_cast<long long>(errnum)));
    text.append(unknown).append(": ").append(unknown);
  }
  text.append(", ").append(syscall);
  // A path that is present but empty still appears, as ''; only an absent one is left out.
  if (path) text.append(" '").append(*path).append("'");
  return text;
}

std::string format(const std::error_code& error, std::string_view syscall,
                   std::optional<std::string_view> path) {
  return format(os_number(error), syscall, path);
}

// The quote mark is settled on the whole value before any output, since the escaping of each code
// point depends on it. The reserved size covers a value without escapes; escapes make the string
// grow further.
std::string quote(std::string_view value) {
  const char q = pick_quote(value);
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back(q);
  for (std::size_t pos = 0; pos < value.size();) {
    const auto d = utf::decode_one(value, pos);
    append_escaped(out, d.cp, q);
    pos += d.len;
  }
  out.push_back(q);
  return out;
}

// The length test counts the raw value, before quotes and escapes are added. A line feed alone
// does not split a short value: at 76 units it stays one string, at 77 it is split.
std::string inspect_string(std::string_view value) {
  if (utf::utf16_length(value) < kSplitUnits || value.find('\n') == std::string_view::npos)
    return quote(value);
  std::string out;
  while (!value.empty()) {
    const std::size_t nl = value.find('\n');
    // The line feed stays with the piece it ends, so a final one leaves no empty piece behind: a
    // long value of the form "a\nb" gives 'a\n' and 'b', and "a\nb\n" gives 'a\n' and 'b\n'. Each
    // piece chooses its own quote mark.
    const std::size_t cut = nl == std::string_view::npos ? value.size() : nl + 1;
    if (!out.empty()) out += " +\n  ";
    out += quote(value.substr(0, cut));
    value.remove_prefix(cut);
  }
  return out;
}

// The limit applies to the inspected text, with its quotes, escapes and joins. Exactly 128 units
// pass unchanged; 129 are cut and get the dots, so a result has at most 131 units. The cut can
// drop the closing quote or fall inside an escape such as \x00.
std::string received(std::string_view value) {
  std::string inspected = inspect_string(value);
  if (utf::utf16_length(inspected) <= kReceivedUnits) return inspected;
  std::string cut(js_text::utf16_prefix(inspected, kReceivedUnits));
  cut += "...";
  return cut;
}

std::string null_bytes(std::string_view path) {
  return "The argument 'path' must be a string, Uint8Array, or URL without null bytes. Received " +
         received(path);
}

std::string null_bytes_arg(std::string_view name, std::string_view value) {
  std::string text = "The argument '";
  text.append(name).append("' must be a string without null bytes. Received ");
  text += received(value);
  return text;
}

}  // namespace qvn::node_error
