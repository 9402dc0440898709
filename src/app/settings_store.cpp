/*
 * Builds the typed reads on the one virtual lookup, and implements the in-memory store over a map.
 * A value comes back only if it was stored as the very type asked for.
 */
#include "app/settings_store.hpp"

namespace qvn::app {

namespace {

template <class T>
std::optional<T> typed(const std::optional<SettingValue>& v) {
  if (!v) return std::nullopt;
  // No conversion takes place: a flag read of a key holding the number 1 is absent, not true.
  if (const T* x = std::get_if<T>(&*v)) return *x;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> SettingsStore::text(const std::string& key) const { return typed<std::string>(value(key)); }

std::optional<std::vector<std::string>> SettingsStore::text_list(const std::string& key) const {
  return typed<std::vector<std::string>>(value(key));
}

std::optional<bool> SettingsStore::flag(const std::string& key) const { return typed<bool>(value(key)); }

std::optional<SettingValue> MemorySettingsStore::value(const std::string& key) const {
  const auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

void MemorySettingsStore::set(const std::string& key, const SettingValue& value) { values_[key] = value; }

void MemorySettingsStore::remove(const std::string& key) { values_.erase(key); }

}  // namespace qvn::app
