#pragma once
// The settings window over the settings form: the API key (a hidden field), the server address
// with its red "invalid" and orange "insecure" captions (the latter checked as the user types),
// the browser switch, and Save with its green "saved" mark, a note while it waits for the keyring,
// or a red caption when the keyring refused the key or the disk the settings (with the system's
// reason). Save stays in its place whatever caption shows. Texts from outside are shown as plain
// text.

#include <QWidget>

#include <memory>

#include "app/l10n.hpp"
#include "app/settings_form.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace qvn::app {

class SettingsWindow : public QWidget {
  Q_OBJECT

 public:
  SettingsWindow(std::unique_ptr<SettingsForm> form, const Localizer& texts, QWidget* parent = nullptr);
  ~SettingsWindow() override;

  SettingsForm& form() { return *form_; }
  QLineEdit* keyField() const { return key_; }
  QLineEdit* serverField() const { return server_; }
  QCheckBox* browserSwitch() const { return browser_; }
  QPushButton* saveButton() const { return save_; }
  QLabel* invalidCaption() const { return invalid_; }
  QLabel* insecureCaption() const { return insecure_; }
  QLabel* savedMark() const { return saved_; }
  QLabel* keyErrorCaption() const { return keyError_; }
  QLabel* writeErrorCaption() const { return writeError_; }
  QLabel* waitingNote() const { return waiting_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refresh();
  // Sizes the captions' place to the taller of the two at its width.
  void fit_caption_place();

  std::unique_ptr<SettingsForm> form_;
  const Localizer* texts_;
  QLineEdit* key_;
  QLineEdit* server_;
  QCheckBox* browser_;
  QPushButton* save_;
  QStackedWidget* serverCaption_;
  QLabel* invalid_;
  QLabel* insecure_;
  QLabel* saved_;
  QLabel* keyError_;
  QLabel* writeError_;
  QLabel* waiting_;
};

}  // namespace qvn::app
