/*
 * Parses a URL by feeding its cleaned bytes, then an end marker, to a state machine that writes
 * straight into the Url being built. Each state handles one byte, may switch state, and may move
 * the position back so that the next state sees the same byte again. The scheme decides the route:
 * special schemes treat backslashes as slashes and need a host, except for "file", while other
 * schemes may have an opaque path. The pathname setter runs the same machine from a later state;
 * the query and fragment setters encode directly. The getters rebuild text from the stored parts.
 */
#include "url/url.hpp"

#include <array>
#include <utility>

#include "base/utf.hpp"

namespace qvn {

namespace url {

namespace {

struct SchemePort {
  // A missing port does not make a scheme ordinary: "file" is special but has none, so special
  // status is tested by name and not through default_port.
  std::string_view scheme;
  std::optional<std::uint16_t> port;
};
constexpr std::array<SchemePort, 6> kSpecial = {
    {{"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443}}};

}  // namespace

bool is_special_scheme(std::string_view scheme) noexcept {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return true;
  return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept {
  for (const auto& s : kSpecial)
    if (s.scheme == scheme) return s.port;
  return std::nullopt;
}

}  // namespace url

namespace {

// Lies outside 0 to 255, so it cannot be mistaken for an input byte.
constexpr int kEof = -1;

bool is_alpha(int c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
char to_lower(int c) noexcept { return static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c); }

// Tabs and newlines go wherever they are; a whole address also loses leading and trailing C0
// controls and spaces, which setters keep.
std::string clean_input(std::string_view raw, bool trim) {
  std::string sanitized;
  std::string_view text = raw;
  // The repaired copy must outlive the view, which is why it is declared outside this block.
  if (!utf::is_valid_utf8(raw)) {
    sanitized = utf::sanitize_utf8(raw);
    text = sanitized;
  }
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (trim && begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (trim && end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') out.push_back(text[i]);
  return out;
}

// "C:" or "C|" (normalized: only "C:").
bool is_drive_letter(std::string_view s, bool normalized) noexcept {
  // The "|" form is accepted from input only. Stored paths hold "C:", so checks on them ask for
  // the normalized form.
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// Whether `s` begins with a drive letter that stands alone as a path segment.
bool starts_with_drive_letter(std::string_view s) noexcept {
  // "C|/x" and a bare "C|" match, but "C|x" does not, as there the letter is only the start of a
  // longer segment.
  if (s.size() < 2 || !is_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// The escaped forms count because the path state keeps "%" as it is, so "%2e" arrives here
// undecoded.
bool is_single_dot(std::string_view s) noexcept { return s == "." || s == "%2e" || s == "%2E"; }

bool is_double_dot(std::string_view s) noexcept {
  // The longest match, "%2e%2e", has six bytes, so longer segments are turned away before anything
  // is copied.
  if (s.size() < 2 || s.size() > 6) return false;
  std::string lower;
  for (const char c : s) lower.push_back(to_lower(c));
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

}  // namespace

// Serves one run only: position, buffer and flags are never reset for a second input. It holds
// references to the target and the base without owning them, so both must outlive the run. After a
// failure the target may be partly filled.
class UrlParser {
 public:
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // With a state other than SchemeStart the target must already hold its scheme, because run()
  // derives the slash and encoding rules from it.
  UrlParser(std::string input, const Url* base, Url& url, State state, bool path_override)
      : s_(std::move(input)),
        base_(base),
        url_(url),
        state_(state),
        path_override_(path_override) {}

  // Runs the state machine to the end of the input; the text is the reason of a failure.
  std::optional<std::string> run();

 private:
  using Step = std::optional<std::string>;  // a failure reason, or nothing to go on

  int at(std::ptrdiff_t p) const noexcept {
    // The cast keeps bytes from 0x80 up non-negative; as a signed char, 0xFF would equal kEof.
    // Positions outside the text also give kEof, so looking one byte ahead needs no bounds check.
    return p >= 0 && p < size() ? static_cast<unsigned char>(s_[static_cast<std::size_t>(p)])
                                : kEof;
  }
  std::ptrdiff_t size() const noexcept { return static_cast<std::ptrdiff_t>(s_.size()); }
  std::string_view from_here() const noexcept {
    return p_ < size() ? std::string_view(s_).substr(static_cast<std::size_t>(p_))
                       : std::string_view{};
  }
  // "/" always ends a path segment; "\" too in special URLs.
  bool is_slash(int c) const noexcept { return c == '/' || (special_ && c == '\\'); }
  bool ends_authority(int c) const noexcept {
    return c == kEof || c == '?' || c == '#' || is_slash(c);
  }
  // The scheme and special_ must change together, since is_slash and the choice of query set read
  // the cached flag.
  void set_scheme(std::string scheme) {
    url_.scheme_ = std::move(scheme);
    special_ = url::is_special_scheme(url_.scheme_);
  }
  // Needs a base. The states that call it are entered only after a check that there is one.
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void start_query() {
    // Starts from an empty text, which also drops a query copied from the base. A lone "?" thus
    // leaves a query that is present but empty.
    url_.query_.emplace();
    state_ = State::Query;
  }
  void start_fragment() {
    url_.fragment_.emplace();
    state_ = State::Fragment;
  }

  Step scheme_start(int c);
  Step scheme(int c);
  Step no_scheme(int c);
  Step relative(int c);
  Step relative_slash(int c);
  Step authority(int c);
  Step host(int c);
  Step port(int c);
  Step file(int c);
  Step file_slash(int c);
  Step file_host(int c);
  Step path_start(int c);
  Step path(int c);
  Step opaque_path(int c);
  Step step(int c);

  std::string s_;
  const Url* base_;
  Url& url_;
  State state_;
  // Set by the pathname setter: "?" and "#" then belong to the path and are encoded instead of
  // ending it.
  bool path_override_;
  bool special_ = false;
  // Signed because a state that steps back from the first byte leaves it at -1 until the loop adds
  // one.
  std::ptrdiff_t p_ = 0;
  // Text collected by the current state. It is handed over empty, except when file_host passes a
  // drive letter on to the path state.
  std::string buffer_;
  bool at_sign_seen_ = false;
  // While set, ":" belongs to an IPv6 address and does not start the port.
  bool inside_brackets_ = false;
  // Lives across "@" signs, so only the first ":" of the credentials separates the name from the
  // password.
  bool password_token_seen_ = false;
};

std::optional<std::string> UrlParser::run() {
  // Matters when parsing starts after the scheme, as no set_scheme call happens then.
  special_ = url::is_special_scheme(url_.scheme_);
  for (p_ = 0;; ++p_) {
    if (const auto failure = step(at(p_))) return failure;
    // Tested after the step, so the end marker is processed too. A state that steps back at the
    // end gets p_ below size(), and the next state receives the marker in turn.
    if (p_ >= size()) return std::nullopt;
  }
}

UrlParser::Step UrlParser::step(int c) {
  switch (state_) {
    case State::SchemeStart: return scheme_start(c);
    case State::Scheme: return scheme(c);
    case State::NoScheme: return no_scheme(c);
    case State::SpecialRelativeOrAuthority:
      // Only "//" starts a new authority here. With an "https" base, "https:/x" and "https:x" are
      // relative references although they name a scheme.
      if (c == '/' && at(p_ + 1) == '/') {
        state_ = State::SpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::Relative;
        --p_;
      }
      return std::nullopt;
    case State::PathOrAuthority:
      if (c == '/') {
        state_ = State::Authority;
      } else {
        state_ = State::Path;
        --p_;
      }
      return std::nullopt;
    case State::Relative: return relative(c);
    case State::RelativeSlash: return relative_slash(c);
    case State::SpecialAuthoritySlashes:
      state_ = State::SpecialAuthorityIgnoreSlashes;
      if (c == '/' && at(p_ + 1) == '/')
        ++p_;
      else
        --p_;
      return std::nullopt;
    case State::SpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::Authority;
        --p_;
      }
      return std::nullopt;
    case State::Authority: return authority(c);
    case State::Host: return host(c);
    case State::Port: return port(c);
    case State::File: return file(c);
    case State::FileSlash: return file_slash(c);
    case State::FileHost: return file_host(c);
    case State::PathStart: return path_start(c);
    case State::Path: return path(c);
    case State::OpaquePath: return opaque_path(c);
    case State::Query:
      if (c == '#') {
        start_fragment();
      } else if (c != kEof) {
        // Special schemes also encode the apostrophe.
        percent::encode_byte(*url_.query_, static_cast<unsigned char>(c),
                             special_ ? percent::kSpecialQuery : percent::kQuery);
      }
      return std::nullopt;
    case State::Fragment:
      if (c != kEof) {
        percent::encode_byte(*url_.fragment_, static_cast<unsigned char>(c), percent::kFragment);
      }
      return std::nullopt;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::scheme_start(int c) {
  if (is_alpha(c)) {
    buffer_.push_back(to_lower(c));
    state_ = State::Scheme;
  } else {
    state_ = State::NoScheme;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::scheme(int c) {
  if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
    buffer_.push_back(to_lower(c));
    return std::nullopt;
  }
  if (c != ':') {
    // Not a scheme after all: start over as a relative reference.
    buffer_.clear();
    state_ = State::NoScheme;
    // The loop adds one, so reading restarts at 0. The bytes seen so far, as in "a/b", were the
    // beginning of a path.
    p_ = -1;
    return std::nullopt;
  }
  set_scheme(std::exchange(buffer_, {}));
  if (url_.scheme_ == "file") {
    state_ = State::File;
  } else if (special_ && base_ != nullptr && base_->scheme_ == url_.scheme_) {
    state_ = State::SpecialRelativeOrAuthority;
  } else if (special_) {
    state_ = State::SpecialAuthoritySlashes;
  } else if (at(p_ + 1) == '/') {
    // Moves onto the first slash, so the next state sees what follows it: another slash starts an
    // authority, anything else a path.
    state_ = State::PathOrAuthority;
    ++p_;
  } else {
    url_.opaque_path_ = true;
    // The one element must exist before the opaque path state appends to its front, and pathname()
    // relies on it as well.
    url_.path_.assign(1, std::string{});
    state_ = State::OpaquePath;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::no_scheme(int c) {
  if (base_ == nullptr) return "Invalid URL: relative URL without a base";
  if (base_->opaque_path_) {
    // An opaque path has no segments to resolve against, so only a fragment can be applied: "#x"
    // on "mailto:a" gives "mailto:a#x".
    if (c != '#') return "Invalid URL: the base URL cannot take a relative URL";
    set_scheme(base_->scheme_);
    url_.path_ = base_->path_;
    url_.opaque_path_ = true;
    url_.query_ = base_->query_;
    start_fragment();
    return std::nullopt;
  }
  state_ = base_->scheme_ == "file" ? State::File : State::Relative;
  --p_;
  return std::nullopt;
}

UrlParser::Step UrlParser::relative(int c) {
  set_scheme(base_->scheme_);
  if (is_slash(c)) {
    state_ = State::RelativeSlash;
    return std::nullopt;
  }
  copy_authority_from_base();
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    // The base's query stays here and for an empty reference, while the base's own fragment is
    // never copied.
    start_fragment();
  } else if (c != kEof) {
    url_.query_.reset();
    // Drops the last segment of the base: "c" against "/a/b" leaves "/a", and the path state then
    // makes it "/a/c".
    url_.shorten_path();
    state_ = State::Path;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::relative_slash(int c) {
  if (is_slash(c)) {
    // Two slashes keep only the base's scheme; a single one keeps its authority too and replaces
    // the path.
    state_ = special_ ? State::SpecialAuthorityIgnoreSlashes : State::Authority;
  } else {
    copy_authority_from_base();
    state_ = State::Path;
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::authority(int c) {
  if (c == '@') {
    // A further "@" shows that the earlier one was part of the credentials. In "a@b@h" the user
    // name becomes "a%40b"; the inserted "%" survives because the userinfo set does not contain
    // it.
    if (at_sign_seen_) buffer_.insert(0, "%40");
    at_sign_seen_ = true;
    for (const char ch : buffer_) {
      if (ch == ':' && !password_token_seen_) {
        password_token_seen_ = true;
        continue;
      }
      percent::encode_byte(password_token_seen_ ? url_.password_ : url_.username_,
                           static_cast<unsigned char>(ch), percent::kUserinfo);
    }
    buffer_.clear();
  } else if (ends_authority(c)) {
    if (at_sign_seen_ && buffer_.empty()) return "Invalid URL: credentials without a host";
    p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
    buffer_.clear();
    state_ = State::Host;
  } else {
    buffer_.push_back(static_cast<char>(c));
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::host(int c) {
  const bool port_follows = c == ':' && !inside_brackets_;
  if (!port_follows && !ends_authority(c)) {
    if (c == '[') inside_brackets_ = true;
    if (c == ']') inside_brackets_ = false;
    buffer_.push_back(static_cast<char>(c));
    return std::nullopt;
  }
  if (buffer_.empty() && (port_follows || special_)) return "Invalid URL: missing host";
  auto parsed = url_host::parse(buffer_, !special_);
  if (!parsed) return std::string(parsed.error());
  url_.host_ = std::move(parsed).value();
  buffer_.clear();
  if (port_follows) {
    state_ = State::Port;
  } else {
    state_ = State::PathStart;
    // The delimiter is read again, since it may be the slash, "?" or "#" that the path start has
    // to see.
    --p_;
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::port(int c) {
  if (is_digit(c)) {
    buffer_.push_back(static_cast<char>(c));
    return std::nullopt;
  }
  if (!ends_authority(c)) return "Invalid URL: invalid port";
  if (!buffer_.empty()) {
    std::uint32_t value = 0;
    for (const char d : buffer_) {
      value = value * 10 + static_cast<std::uint32_t>(d - '0');
      // Checking after every digit keeps the value small enough for 32 bits however many digits
      // follow. Leading zeros are harmless: "0080" is 80.
      if (value > 65535) return "Invalid URL: port out of range";
    }
    const auto port = static_cast<std::uint16_t>(value);
    if (url::default_port(url_.scheme_) == port)
      url_.port_.reset();
    else
      url_.port_ = port;
    buffer_.clear();
  }
  state_ = State::PathStart;
  --p_;
  return std::nullopt;
}

UrlParser::Step UrlParser::file(int c) {
  set_scheme("file");
  url_.host_ = UrlHost{};
  if (c == '/' || c == '\\') {
    state_ = State::FileSlash;
    return std::nullopt;
  }
  if (base_ != nullptr && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      start_query();
      return std::nullopt;
    }
    if (c == '#') {
      start_fragment();
      return std::nullopt;
    }
    if (c != kEof) {
      url_.query_.reset();
      if (!starts_with_drive_letter(from_here()))
        url_.shorten_path();
      else
        url_.path_.clear();
    } else {
      return std::nullopt;
    }
  }
  state_ = State::Path;
  --p_;
  return std::nullopt;
}

UrlParser::Step UrlParser::file_slash(int c) {
  if (c == '/' || c == '\\') {
    state_ = State::FileHost;
    return std::nullopt;
  }
  if (base_ != nullptr && base_->scheme_ == "file") {
    url_.host_ = base_->host_;
    if (!starts_with_drive_letter(from_here()) && !base_->path_.empty() &&
        is_drive_letter(base_->path_.front(), true))
      url_.path_.push_back(base_->path_.front());
  }
  state_ = State::Path;
  --p_;
  return std::nullopt;
}

UrlParser::Step UrlParser::file_host(int c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_.push_back(static_cast<char>(c));
    return std::nullopt;
  }
  --p_;
  if (is_drive_letter(buffer_, false)) {
    // "file://C:/" : the drive letter is the first path segment, not a host.
    state_ = State::Path;
    // The buffer is deliberately left filled, so the path state finishes the drive letter as its
    // first segment.
    return std::nullopt;
  }
  if (buffer_.empty()) {
    url_.host_ = UrlHost{};
  } else {
    auto parsed = url_host::parse(buffer_, false);
    if (!parsed) return std::string(parsed.error());
    url_.host_ = std::move(parsed).value();
    // For files "localhost" means the same as no host, so both spellings give equal URLs.
    if (url_.host_->text == "localhost") url_.host_ = UrlHost{};
    buffer_.clear();
  }
  state_ = State::PathStart;
  return std::nullopt;
}

UrlParser::Step UrlParser::path_start(int c) {
  if (special_) {
    state_ = State::Path;
    if (c != '/' && c != '\\') --p_;
  } else if (!path_override_ && c == '?') {
    start_query();
  } else if (!path_override_ && c == '#') {
    start_fragment();
  } else if (c != kEof) {
    state_ = State::Path;
    if (c != '/') --p_;
  } else if (path_override_ && !url_.host_) {
    // Setting an empty pathname on a non-special URL without a host leaves "/", not an empty path.
    url_.path_.emplace_back();
  }
  return std::nullopt;
}

UrlParser::Step UrlParser::path(int c) {
  const bool ends_segment = c == kEof || is_slash(c) || (!path_override_ && (c == '?' || c == '#'));
  if (!ends_segment) {
    // Encoded as it is collected. Dots, "%" and "|" pass unchanged, so the dot and drive letter
    // tests below still recognise them.
    percent::encode_byte(buffer_, static_cast<unsigned char>(c), percent::kPath);
    return std::nullopt;
  }
  const bool slash = is_slash(c);
  if (is_double_dot(buffer_)) {
    url_.shorten_path();
    // Dots at the end name a directory, so an empty segment keeps the final slash: "/a/b/.."
    // becomes "/a/". Before a slash the next segment follows anyway.
    if (!slash) url_.path_.emplace_back();
  } else if (is_single_dot(buffer_)) {
    if (!slash) url_.path_.emplace_back();
  } else {
    if (url_.scheme_ == "file" && url_.path_.empty() && is_drive_letter(buffer_, false))
      buffer_[1] = ':';
    url_.path_.push_back(buffer_);
  }
  buffer_.clear();
  if (c == '?' && !path_override_) start_query();
  if (c == '#' && !path_override_) start_fragment();
  return std::nullopt;
}

UrlParser::Step UrlParser::opaque_path(int c) {
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    // Only controls and non-ASCII bytes are encoded. Spaces stay literal, which is why
    // strip_opaque_trailing_spaces exists.
    percent::encode_byte(url_.path_.front(), static_cast<unsigned char>(c), percent::kC0Control);
  }
  return std::nullopt;
}

Parsed<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  UrlParser parser(clean_input(input, true), base, url, UrlParser::State::SchemeStart, false);
  // A failure discards the partly filled local Url.
  if (const auto failure = parser.run()) return Parsed<Url>::failure(*failure);
  return url;
}

Parsed<Url> Url::parse(std::string_view input, std::string_view base) {
  const auto parsed_base = parse(base);
  if (!parsed_base) return Parsed<Url>::failure("Invalid URL: invalid base URL");
  // The base is a local, but the result copies the parts it needs and keeps no pointer to it.
  return parse(input, &*parsed_base);
}

bool Url::is_special() const noexcept { return url::is_special_scheme(scheme_); }

std::optional<std::uint16_t> Url::port_or_default() const noexcept {
  return port_ ? port_ : url::default_port(scheme_);
}

void Url::shorten_path() {
  if (opaque_path_ || path_.empty()) return;
  if (scheme_ == "file" && path_.size() == 1 && is_drive_letter(path_.front(), true)) return;
  path_.pop_back();
}

bool Url::push_path_segment(std::string_view segment, const PercentEncodeSet& set) {
  if (opaque_path_) return false;
  std::string encoded = percent::encode(utf::sanitize_utf8(segment), set);
  // Tested after encoding, as that is the text a later parse would see. With the default set "%2e"
  // turns into "%252e" and is accepted; with a set that lacks "%" it is refused.
  if (is_single_dot(encoded) || is_double_dot(encoded)) return false;
  path_.push_back(std::move(encoded));
  return true;
}

void Url::set_pathname(std::string_view pathname) {
  if (opaque_path_) return;
  path_.clear();
  // The parser only appends to the path, so a failure cannot occur in this state.
  UrlParser parser(clean_input(pathname, false), nullptr, *this, UrlParser::State::PathStart, true);
  (void)parser.run();
}

// An opaque path that is no longer followed by "?" or "#" must not end in spaces: parsing the
// serialisation would trim them and give another URL.
void Url::strip_opaque_trailing_spaces() {
  // While a query or fragment follows, the spaces are not at the end of the address and can stay.
  if (!opaque_path_ || query_ || fragment_) return;
  std::string& path = path_.front();
  while (!path.empty() && path.back() == ' ') path.pop_back();
}

void Url::set_query(std::optional<std::string_view> query) {
  if (!query) {
    query_.reset();
    strip_opaque_trailing_spaces();
    return;
  }
  query_.emplace();
  const std::string clean = clean_input(*query, false);
  // "#" is in both sets, so the value cannot spill over into a fragment.
  percent::encode_into(*query_, clean, is_special() ? percent::kSpecialQuery : percent::kQuery);
}

void Url::set_fragment(std::optional<std::string_view> fragment) {
  if (!fragment) {
    fragment_.reset();
    strip_opaque_trailing_spaces();
    return;
  }
  fragment_.emplace();
  percent::encode_into(*fragment_, clean_input(*fragment, false), percent::kFragment);
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::hostname() const { return host_ ? host_->text : std::string{}; }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string{}; }

std::string Url::host() const {
  std::string out = hostname();
  // Only a port that differs from the scheme's default is ever stored, so nothing else needs
  // checking here.
  if (host_ && port_) {
    out += ':';  // not `":" + text`: GCC 12 at -O3 reports a false -Wrestrict there
    out += std::to_string(*port_);
  }
  return out;
}

std::string Url::pathname() const {
  // An opaque path is written without a leading slash, as in "mailto:x".
  if (opaque_path_) return path_.front();
  std::string out;
  for (const auto& segment : path_) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // A present but empty query gives no text here, while href() still writes its "?".
  return query_ && !query_->empty() ? "?" + *query_ : std::string{};
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? "#" + *fragment_ : std::string{};
}

std::string Url::href() const {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      // A password without a user name gives ":p@", which reads back the same way.
      if (!password_.empty()) out += ":" + password_;
      out.push_back('@');
    }
    out += host();
  } else if (!opaque_path_ && path_.size() > 1 && path_.front().empty()) {
    // Without it "web+demo:/.//not-a-host/" would read back with a host.
    out += "/.";
  }
  out += pathname();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    const auto inner = parse(pathname());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (!is_special() || scheme_ == "file") return "null";
  return scheme_ + "://" + host();
}

}  // namespace qvn
