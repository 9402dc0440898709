#pragma once
// The text styles and colour classes of the task history's views, from the application's font
// and palette: caption and caption 2 a step and two below the body text, headline semibold,
// title 3 a few points above; secondary and tertiary the text colour faded.

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QString>

#include <string>

#include "app/task_display.hpp"

class QWidget;

namespace qvn::app::task_style {

enum class TextStyle { body, caption, caption2, headline, title3 };

QFont font(TextStyle style, bool semibold = false, bool monospace = false);

QColor secondary();
QColor tertiary();
// The tone's colour: the accent colour, green, red, or secondary.
QColor tone(StatusTone tone);
// A colour at an opacity.
QColor faded(QColor colour, double opacity);

// A one-line or wrapping label that shows its text as plain text, never as markup.
QLabel* plainLabel(const std::string& text, TextStyle style, QWidget* parent = nullptr);
void setTextColour(QWidget* widget, const QColor& colour);

inline QString qs(const std::string& text) { return QString::fromStdString(text); }

}  // namespace qvn::app::task_style
