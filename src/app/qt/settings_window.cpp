#include "app/qt/settings_window.hpp"

#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

#include "app/helper_manager.hpp"
#include "app/qt/palette_tone.hpp"
#include "app/qt/plain_label.hpp"

namespace qvn::app {

namespace {

QString qt(const std::string& text) { return QString::fromStdString(text); }

// A caption under a field: plain text, wrapped, in the palette's secondary tone or in `tone`.
QLabel* caption(const std::string& text, QWidget* parent, std::optional<Tone> tone = std::nullopt) {
  QLabel* label = plain_label(text, parent);
  QFont font = label->font();
  font.setPointSizeF(font.pointSizeF() * 0.9);
  label->setFont(font);
  if (tone) {
    set_tone(label, *tone);
  } else {
    label->setForegroundRole(QPalette::PlaceholderText);
  }
  return label;
}

QGroupBox* section(const std::string& header, QWidget* parent) {
  auto* box = new QGroupBox(qt(header), parent);
  auto* rows = new QVBoxLayout(box);
  rows->setSpacing(6);
  return box;
}

}  // namespace

SettingsWindow::SettingsWindow(std::unique_ptr<SettingsForm> form, const Localizer& texts, QWidget* parent)
    : QWidget(parent), form_(std::move(form)), texts_(&texts) {
  setWindowTitle(qt(texts.text("settings.title")));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(20, 20, 20, 20);
  page->setSpacing(12);

  QGroupBox* auth = section(texts.text("settings.auth"), this);
  key_ = new QLineEdit(qt(form_->apiKey()), auth);
  key_->setEchoMode(QLineEdit::Password);
  key_->setPlaceholderText(qt(texts.text("settings.apiKey.placeholder")));
  auto* open = new QPushButton(qt(texts.text("settings.apiKey.open")), auth);
  auth->layout()->addWidget(key_);
  auth->layout()->addWidget(caption(texts.text("settings.apiKey.help"), auth));
  auth->layout()->addWidget(open);
  auth->layout()->setAlignment(open, Qt::AlignLeft);
  page->addWidget(auth);

  QGroupBox* backend = section(texts.text("settings.backend"), this);
  auto* title = new QLabel(qt(texts.text("settings.server")), backend);
  title->setTextFormat(Qt::PlainText);
  server_ = new QLineEdit(qt(form_->server()), backend);
  server_->setPlaceholderText(kDefaultServer);
  server_->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText | Qt::ImhUrlCharactersOnly);
  // The address's two captions take turns in one place that is always as tall as the taller of
  // them (at the window's width, fit_caption_place), so that nothing below (Save) moves as they
  // come and go.
  serverCaption_ = new QStackedWidget(backend);
  serverCaption_->addWidget(new QWidget(serverCaption_));
  invalid_ = caption(texts.text("settings.server.invalid"), serverCaption_, Tone::failure);
  insecure_ = caption(texts.text("settings.server.insecure"), serverCaption_, Tone::warning);
  serverCaption_->addWidget(invalid_);
  serverCaption_->addWidget(insecure_);
  backend->layout()->addWidget(title);
  backend->layout()->addWidget(server_);
  backend->layout()->addWidget(caption(texts.text("settings.server.help"), backend));
  backend->layout()->addWidget(serverCaption_);
  page->addWidget(backend);

  QGroupBox* browser = section(texts.text("settings.browser"), this);
  browser_ = new QCheckBox(qt(texts.text("settings.browser.enable")), browser);
  browser_->setChecked(form_->browserEnabled());
  browser->layout()->addWidget(browser_);
  browser->layout()->addWidget(caption(texts.text("settings.browser.help"), browser));
  page->addWidget(browser);

  auto* row = new QHBoxLayout;
  save_ = new QPushButton(qt(texts.text("settings.save")), this);
  save_->setDefault(true);
  saved_ = caption(texts.text("settings.saved"), this, Tone::success);
  waiting_ = caption(texts.text("settings.waiting"), this);
  row->addWidget(save_);
  row->addWidget(saved_);
  row->addWidget(waiting_, 1);
  row->addStretch();
  page->addLayout(row);
  keyError_ = caption(texts.text("settings.apiKey.saveFailed"), this, Tone::failure);
  writeError_ = caption({}, this, Tone::failure);
  page->addWidget(keyError_);
  page->addWidget(writeError_);
  // Room the window has beyond its rows goes below them all, never between them.
  page->addStretch(1);
  setFixedWidth(420);

  connect(key_, &QLineEdit::textEdited, this, [this](const QString& text) { form_->set_api_key(text.toStdString()); });
  connect(server_, &QLineEdit::textEdited, this, [this](const QString& text) {
    form_->set_server(text.toStdString());
    refresh();
  });
  connect(browser_, &QCheckBox::toggled, this, [this](bool on) { form_->setBrowserEnabled(on); });
  connect(open, &QPushButton::clicked, this, [this] { form_->openApiAccess(); });
  connect(save_, &QPushButton::clicked, this, [this] { form_->save(); });
  connect(key_, &QLineEdit::returnPressed, save_, &QPushButton::click);
  connect(server_, &QLineEdit::returnPressed, save_, &QPushButton::click);
  form_->observe([this] { refresh(); });
  refresh();
}

SettingsWindow::~SettingsWindow() { form_->observe({}); }

void SettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Now every row has its width: the captions' place is measured at it.
  layout()->activate();
  fit_caption_place();
  adjustSize();
}

void SettingsWindow::fit_caption_place() {
  const int width = serverCaption_->width();
  serverCaption_->setFixedHeight(std::max(invalid_->heightForWidth(width), insecure_->heightForWidth(width)));
}

void SettingsWindow::refresh() {
  // Save may have rewritten the address (its normal form); the key field keeps what was typed.
  if (server_->text().toStdString() != form_->server()) server_->setText(qt(form_->server()));
  switch (form_->server_caption()) {
    case SettingsForm::ServerCaption::none:
      serverCaption_->setCurrentIndex(0);
      break;
    case SettingsForm::ServerCaption::invalid:
      serverCaption_->setCurrentWidget(invalid_);
      break;
    case SettingsForm::ServerCaption::insecure:
      serverCaption_->setCurrentWidget(insecure_);
      break;
  }
  // The key arrives from the keyring after the window opened; what the user typed stays.
  if (!key_->isModified() && key_->text().toStdString() != form_->apiKey()) key_->setText(qt(form_->apiKey()));
  saved_->setVisible(form_->saved());
  waiting_->setVisible(form_->waiting());
  save_->setEnabled(!form_->waiting());
  keyError_->setVisible(form_->key_refused());
  const auto& write_error = form_->write_error();
  if (write_error) writeError_->setText(qt(texts_->format("settings.saveFailed", {*write_error})));
  writeError_->setVisible(write_error.has_value());
  // The window is as tall as the captions shown; those that come and go stand below Save.
  adjustSize();
}

}  // namespace qvn::app
