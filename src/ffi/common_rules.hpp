#pragma once
// The library's own rules that the application applies as well, so that both judge alike: where
// the host keeps its data, a folder's real path, the trimming of typed text, web addresses and
// random ids. Every function is safe on any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::ffi {

// The folder where the host keeps this user's data; absent without a home folder.
std::optional<std::filesystem::path> support_dir();

// A folder's real path as the host resolves it when it connects the folder (every link followed,
// with Node.js's rules); absent when it cannot be resolved.
std::optional<std::string> real_path(std::string_view path);

// The operating-system error number behind a host error text in Node.js's wording
// ("ENOENT: no such file or directory, lstat '/x'" gives ENOENT); absent when the text does not
// begin with a code the host knows.
std::optional<int> error_number(std::string_view error_text);

// A fresh lowercase UUID version 4; absent when the random source fails.
std::optional<std::string> random_uuid();

// The text without the white space JavaScript's String.prototype.trim removes at its ends.
std::string_view trim(std::string_view text) noexcept;

// Whether the text is an http or https address (the WHATWG URL parser's reading).
bool is_web_address(std::string_view text);

// The text percent-encoded as one component of an address.
std::string encode_component(std::string_view text);

}  // namespace qvn::ffi
