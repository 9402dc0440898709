#pragma once
// The status lines of the menu: a host status code (the core's lower-case code) becomes the text
// of its key in the application's catalogue, with the status's argument put in. Codes without a
// key (a future code, "auth_error") keep the core's own text.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/l10n.hpp"

namespace qvn::app {

// Code -> catalogue key; the keys of authentication closes start with "status.auth.".
const std::map<std::string, std::string, std::less<>>& statusKeys();

// The key of a code, absent when the table has none.
std::optional<std::string> status_key(std::string_view code);

// True for the codes whose connection was closed because of the key or the account.
bool is_auth_status(std::string_view code);

// The localised line of the code with `arg` (or the empty text), else `fallback`.
std::string statusText(const Localizer& texts, std::string_view code, const std::optional<std::string>& arg,
                       const std::string& fallback);

}  // namespace qvn::app
