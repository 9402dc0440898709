#pragma once
// The JSON text of the compiled-in catalogues (src/app/l10n/*.json, embedded at build time).

#include <string_view>

namespace qvn::app {

std::string_view l10n_catalogue_en();
std::string_view l10n_catalogue_ko();

}  // namespace qvn::app
