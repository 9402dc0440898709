/*
 * Parses the embedded JSON catalogues into maps, picks one language from the user's locale names
 * and looks texts up in it. The parsing happens once, at the first call of compiled_catalogues,
 * and a Localizer keeps a reference to the catalogues it is given. Its language is settled in the
 * constructor, so later changes to the environment do not affect it.
 */
#include "app/l10n.hpp"

#include <cctype>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/l10n_catalogues.hpp"

namespace qvn::app {

namespace {

Catalogue parse_catalogue(std::string_view json_text) {
  Catalogue out;
  // Malformed JSON throws here, and a value that is not a string throws in the loop, so a
  // catalogue must be one flat object of texts.
  const nlohmann::json parsed = nlohmann::json::parse(json_text);
  for (auto it = parsed.begin(); it != parsed.end(); ++it) out.emplace(it.key(), it.value().get<std::string>());
  return out;
}

void append_env(std::vector<std::string>& out, const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && *value != '\0') out.emplace_back(value);
}

}  // namespace

const Catalogues& compiled_catalogues() {
  static const Catalogues all = {
      {"en", parse_catalogue(l10n_catalogue_en())},
      {"ko", parse_catalogue(l10n_catalogue_ko())},
  };
  return all;
}

std::string language_of(std::string_view locale) {
  std::string lang;
  for (const char c : locale) {
    // The cast matters: isalpha is undefined for a negative char, which a non-ASCII byte can be.
    if (!std::isalpha(static_cast<unsigned char>(c))) break;
    lang += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  // "C.UTF-8" stops at the dot and arrives here as "c", so it counts as no language.
  if (lang == "c" || lang == "posix") return {};
  return lang;
}

std::vector<std::string> preferred_languages_from_environment() {
  std::vector<std::string> out;
  if (const char* list = std::getenv("LANGUAGE"); list != nullptr) {
    std::string_view rest(list);
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const auto entry = rest.substr(0, colon);
      // Empty entries are skipped: "en::ko" gives "en" and "ko".
      if (!entry.empty()) out.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  append_env(out, "LC_ALL");
  append_env(out, "LC_MESSAGES");
  append_env(out, "LANG");
  return out;
}

Localizer::Localizer(const std::vector<std::string>& preferred_languages, const Catalogues& catalogues)
    : catalogues_(catalogues), language_(kFallbackLanguage) {
  for (const auto& preferred : preferred_languages) {
    const std::string lang = language_of(preferred);
    // With "fr", "en_GB", "ko" and the compiled catalogues, "fr" is passed over and "en" wins.
    if (!lang.empty() && catalogues_.contains(lang)) {
      language_ = lang;
      return;
    }
  }
}

const std::string* Localizer::find(std::string_view language, std::string_view key) const {
  const auto c = catalogues_.find(language);
  if (c == catalogues_.end()) return nullptr;
  const auto it = c->second.find(key);
  return it == c->second.end() ? nullptr : &it->second;
}

std::string Localizer::text(std::string_view key) const {
  if (const std::string* t = find(language_, key)) return *t;
  if (const std::string* t = find(kFallbackLanguage, key)) return *t;
  return std::string(key);
}

std::string Localizer::format(std::string_view key, const std::vector<FormatArg>& args) const {
  // For an unknown key the key itself becomes the format, so its arguments appear only if it holds
  // specifiers.
  return format_text(text(key), args);
}

}  // namespace qvn::app
