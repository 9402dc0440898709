#include "app/qt/qt_settings_store.hpp"

#include <cerrno>
#include <cstring>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <vector>

#include "app/app_log.hpp"
#include "base/fs_io.hpp"

namespace qvn::app {

namespace {

bool read_json(QIODevice& device, QSettings::SettingsMap& map) {
  const QByteArray data = device.readAll();
  if (data.trimmed().isEmpty()) return true;  // a new, empty file holds no settings yet
  const QJsonDocument doc = QJsonDocument::fromJson(data);
  if (!doc.isObject()) return false;
  map = doc.object().toVariantMap();
  return true;
}

bool write_json(QIODevice& device, const QSettings::SettingsMap& map) {
  return device.write(QJsonDocument(QJsonObject::fromVariantMap(map)).toJson()) >= 0;
}

// The members of a damaged settings text that can still be read: the longest run of whole
// members from the start (a file cut in the middle keeps every member before the cut).
QJsonObject readable_members(const QByteArray& data) {
  std::vector<qsizetype> ends;  // after each whole member of the outer object
  int depth = 0;
  bool in_text = false;
  bool escaped = false;
  for (qsizetype i = 0; i < data.size(); ++i) {
    const char c = data[i];
    if (in_text) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_text = false;
      }
      continue;
    }
    if (c == '"') {
      in_text = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      ends.push_back(i);
    }
  }
  for (auto end = ends.rbegin(); end != ends.rend(); ++end) {
    const QJsonDocument doc = QJsonDocument::fromJson(data.left(*end) + "}");
    if (doc.isObject()) return doc.object();
  }
  const QJsonDocument whole = QJsonDocument::fromJson(data.trimmed() + "}");
  return whole.isObject() ? whole.object() : QJsonObject();
}

// Writes the whole file anew: a temporary file beside it, written, synced and then renamed over
// it, so the old file stays whole until the new one is complete. (QSaveFile reports success for a
// file it could not fill on a full disk.) `reason` gets the system's text of a failure.
bool write_file(const QString& path, const QByteArray& data, QString* reason) {
  const std::string target = QFile::encodeName(path).toStdString();
  const fs_io::WriteOptions options{.stem = ".settings", .mode = 0600};
  auto written = fs_io::replace_file(target, std::string_view(data.constData(), static_cast<std::size_t>(data.size())), options);
  if (written) return true;
  if (reason != nullptr) *reason = QString::fromLocal8Bit(std::strerror(written.error().err));
  return false;
}

// A settings file that cannot be read as settings is moved aside (kept beside it as
// "<name>.corrupt-<time>") and replaced by the members that can still be read, before the
// settings load it: otherwise the next write would replace it with the few values set since.
void set_aside_if_damaged(const QString& path) {
  if (!QFileInfo(path).isFile()) return;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return;
  const QByteArray data = file.readAll();
  file.close();
  if (data.trimmed().isEmpty()) return;
  QJsonParseError error{};
  if (QJsonDocument::fromJson(data, &error).isObject()) return;
  const QString aside = path + ".corrupt-" + QDateTime::currentDateTimeUtc().toString("yyyyMMdd'T'HHmmss'Z'");
  if (!QFile::rename(path, aside)) {
    write_log_line("Quorvane Code settings: " + path.toStdString() + " cannot be read and could not be moved aside");
    return;
  }
  const QJsonObject kept = readable_members(data);
  (void)write_file(path, QJsonDocument(kept).toJson(), nullptr);
  write_log_line("Quorvane Code settings: " + path.toStdString() + " could not be read (" +
                 (error.error == QJsonParseError::NoError ? std::string("not an object") : error.errorString().toStdString()) +
                 "); moved to " + aside.toStdString() + ", " + std::to_string(kept.size()) + " values kept");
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
    : settings_(std::make_unique<QSettings>(json_format(), QSettings::UserScope, "Quorvane", "com.quorvane.code")) {
  // The path is known only once QSettings exists; it is read again after a damaged file was set aside.
  const QString path = settings_->fileName();
  if (QFileInfo(path).isFile() && settings_->status() == QSettings::FormatError) {
    settings_.reset();
    set_aside_if_damaged(path);
    settings_ = std::make_unique<QSettings>(json_format(), QSettings::UserScope, "Quorvane", "com.quorvane.code");
  }
}

QtSettingsStore::QtSettingsStore(const QString& organisation, const QString& application)
    : settings_(std::make_unique<QSettings>(json_format(), QSettings::UserScope, organisation, application)) {}

QtSettingsStore::QtSettingsStore(const QString& file) {
  set_aside_if_damaged(file);
  settings_ = std::make_unique<QSettings>(file, json_format());
}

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

std::optional<std::string> QtSettingsStore::commit() {
  settings_->sync();
  // QSettings tells of a failed write at most by its status, without the reason (and on a full
  // disk not even that): the values are written once more as a whole new file, synced and put in
  // place of the old one only when complete, which answers for itself.
  QSettings::SettingsMap map;
  for (const QString& key : settings_->allKeys()) map.insert(key, settings_->value(key));
  QString reason;
  if (write_file(settings_->fileName(), QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(), &reason))
    return std::nullopt;
  return reason.toStdString();
}

}  // namespace qvn::app
