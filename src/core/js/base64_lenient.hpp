#pragma once
// Base64 decoding with the leniency of Node.js's Buffer.from(text, "base64"): both the standard
// and the URL-safe alphabets, characters outside them skipped, the first "=" ending the data,
// and a trailing partial group kept as far as its bits reach. Invalid input never fails; it
// just decodes to fewer bytes.

#include <string>
#include <string_view>

namespace qvn::base64_lenient {

// Decoded bytes (held in a std::string, possibly empty). The text is read as JavaScript sees
// it: as UTF-16 code units, each reduced to its low 8 bits.
std::string decode(std::string_view text);

}  // namespace qvn::base64_lenient
