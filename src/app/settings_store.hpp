#pragma once
// The application's user settings: a few named values (texts, text lists, switches, numbers).
// The toolkit layer keeps them in QSettings; tests use `MemorySettingsStore`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvn::app {

using SettingValue = std::variant<bool, std::int64_t, std::string, std::vector<std::string>>;

class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  // The stored value, absent when the key holds nothing.
  virtual std::optional<SettingValue> value(const std::string& key) const = 0;
  virtual void set(const std::string& key, const SettingValue& value) = 0;
  virtual void remove(const std::string& key) = 0;
  // Writes the changes made so far through to the disk: absent once they are written and
  // synced, else the system's reason why not (the values stay set in memory).
  virtual std::optional<std::string> commit() = 0;

  bool contains(const std::string& key) const { return value(key).has_value(); }
  // Typed reads: absent when the key holds nothing or a value of another kind.
  std::optional<std::string> text(const std::string& key) const;
  std::optional<std::vector<std::string>> text_list(const std::string& key) const;
  std::optional<bool> flag(const std::string& key) const;
};

// Settings held in memory, for tests and for a store that must not persist.
class MemorySettingsStore : public SettingsStore {
 public:
  std::optional<SettingValue> value(const std::string& key) const override;
  void set(const std::string& key, const SettingValue& value) override;
  void remove(const std::string& key) override;
  std::optional<std::string> commit() override { return commit_failure_; }

  const std::map<std::string, SettingValue>& values() const { return values_; }
  // Every commit fails with the reason (until cleared with nullopt).
  void fail_commits(std::optional<std::string> reason) { commit_failure_ = std::move(reason); }

 private:
  std::map<std::string, SettingValue> values_;
  std::optional<std::string> commit_failure_;
};

}  // namespace qvn::app
