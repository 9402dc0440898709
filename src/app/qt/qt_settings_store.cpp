#include "app/qt/qt_settings_store.hpp"

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

namespace qvn::app {

namespace {

bool read_json(QIODevice& device, QSettings::SettingsMap& map) {
  const QJsonDocument doc = QJsonDocument::fromJson(device.readAll());
  if (!doc.isObject()) return false;
  map = doc.object().toVariantMap();
  return true;
}

bool write_json(QIODevice& device, const QSettings::SettingsMap& map) {
  return device.write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson()) >= 0;
}

QSettings::Format json_format() {
  static const QSettings::Format format = QSettings::registerFormat("json", read_json, write_json);
  return format;
}

QVariant to_qt(const SettingValue& value) {
  return std::visit(
      [](const auto& v) -> QVariant {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return QVariant::fromValue<qlonglong>(v);
        } else if constexpr (std::is_same_v<V, std::string>) {
          return QString::fromStdString(v);
        } else {
          QStringList list;
          for (const auto& item : v) list.push_back(QString::fromStdString(item));
          return list;
        }
      },
      value);
}

std::optional<SettingValue> from_qt(const QVariant& v) {
  switch (v.typeId()) {
    case QMetaType::Bool:
      return SettingValue(v.toBool());
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::Double:
      return SettingValue(static_cast<std::int64_t>(v.toLongLong()));
    case QMetaType::QString:
      return SettingValue(v.toString().toStdString());
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
      std::vector<std::string> list;
      for (const QVariant& item : v.toList()) {
        if (item.typeId() != QMetaType::QString) return std::nullopt;
        list.push_back(item.toString().toStdString());
      }
      return SettingValue(std::move(list));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

QtSettingsStore::QtSettingsStore()
    : settings_(std::make_unique<QSettings>(json_format(), QSettings::UserScope, "Quorvane", "com.quorvane.code")) {}

QtSettingsStore::QtSettingsStore(const QString& organisation, const QString& application)
    : settings_(std::make_unique<QSettings>(json_format(), QSettings::UserScope, organisation, application)) {}

QtSettingsStore::QtSettingsStore(const QString& file) : settings_(std::make_unique<QSettings>(file, json_format())) {}

std::optional<SettingValue> QtSettingsStore::value(const std::string& key) const {
  const QVariant v = settings_->value(QString::fromStdString(key));
  if (!v.isValid()) return std::nullopt;
  return from_qt(v);
}

void QtSettingsStore::set(const std::string& key, const SettingValue& value) {
  settings_->setValue(QString::fromStdString(key), to_qt(value));
}

void QtSettingsStore::remove(const std::string& key) { settings_->remove(QString::fromStdString(key)); }

void QtSettingsStore::sync() { settings_->sync(); }

}  // namespace qvn::app
