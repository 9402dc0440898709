#pragma once
// The application's texts: every visible text is a dotted key looked up in the catalogue of the
// application's language (Korean or English, compiled into the program), then in the Korean one,
// and shown as the key itself when neither has it.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/l10n_format.hpp"

namespace qvn::app {

using Catalogue = std::map<std::string, std::string, std::less<>>;
// Catalogues by language ("en", "ko").
using Catalogues = std::map<std::string, Catalogue, std::less<>>;

// The language texts fall back to.
inline constexpr std::string_view kFallbackLanguage = "ko";
// The compiled-in catalogues.
const Catalogues& compiled_catalogues();

// The language subtag of a locale or language name ("ko_KR.UTF-8" and "en-US" give "ko" and
// "en"; "C" and "POSIX" give nothing).
std::string language_of(std::string_view locale);

// The user's preferred languages from the environment, most preferred first: the entries of
// LANGUAGE, then LC_ALL, LC_MESSAGES and LANG.
std::vector<std::string> preferred_languages_from_environment();

class Localizer {
 public:
  // The application's language is the first preferred language with a catalogue, else Korean.
  // The catalogues must outlive the localizer.
  explicit Localizer(const std::vector<std::string>& preferred_languages,
                     const Catalogues& catalogues = compiled_catalogues());

  const std::string& language() const { return language_; }
  std::string text(std::string_view key) const;
  // The looked-up text used as a format with the arguments.
  std::string format(std::string_view key, const std::vector<FormatArg>& args) const;

 private:
  const std::string* find(std::string_view language, std::string_view key) const;

  const Catalogues& catalogues_;
  std::string language_;
};

}  // namespace qvn::app
