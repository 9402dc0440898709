#pragma once
// A label that shows its text as plain text (never rich text), wrapped and selectable.

#include <QLabel>

#include <string>

namespace qvn::app {

inline QLabel* plain_label(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(QString::fromStdString(text));
  label->setWordWrap(true);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  return label;
}

}  // namespace qvn::app
