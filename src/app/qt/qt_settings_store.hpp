#pragma once
// The application's settings in QSettings, in a JSON file of their own: each value keeps its kind
// (a switch stays a switch, a list of one folder stays a list), which an INI file would lose.
//
// A file of its own that cannot be read as settings is moved aside ("<name>.corrupt-<time>",
// kept), logged, and replaced by the values that could still be read, before anything is
// written to it.

#include <QSettings>

#include <memory>

#include "app/settings_store.hpp"

namespace qvn::app {

class QtSettingsStore : public SettingsStore {
 public:
  // The user's settings of the application (~/.config/Quorvane/com.quorvane.code.json).
  QtSettingsStore();
  // The settings in the given file, for tests and for other locations.
  explicit QtSettingsStore(const QString& file);
  // The user's settings of another application, kept the same way.
  QtSettingsStore(const QString& organisation, const QString& application);

  std::optional<SettingValue> value(const std::string& key) const override;
  void set(const std::string& key, const SettingValue& value) override;
  void remove(const std::string& key) override;
  std::optional<std::string> commit() override;

  // Writes pending changes to the file now (they are also written on destruction).
  void sync();
  // The file the settings live in.
  QString fileName() const { return settings_->fileName(); }

 private:
  std::unique_ptr<QSettings> settings_;
};

}  // namespace qvn::app
