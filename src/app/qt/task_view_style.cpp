/*
 * Derives the fonts and colours of the task views from the application's font and palette, read
 * anew on every call. Callers receive plain values, so a widget keeps what it was given until
 * someone sets it again.
 */
#include "app/qt/task_view_style.hpp"

#include <QApplication>
#include <QFontDatabase>
#include <QPalette>

#include "app/qt/palette_tone.hpp"

namespace qvn::app::task_style {

QFont font(TextStyle style, bool semibold, bool monospace) {
  QFont f = monospace ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QApplication::font();
  // A font sized in pixels reports no point size (-1); 10 then stands in, which makes a caption 9
  // and a title3 14.
  const double base = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10.0;
  switch (style) {
    case TextStyle::body:
      f.setPointSizeF(base);
      break;
    case TextStyle::caption:
      f.setPointSizeF(base - 1);
      break;
    case TextStyle::caption2:
      f.setPointSizeF(base - 2);
      break;
    case TextStyle::headline:
      f.setPointSizeF(base);
      f.setWeight(QFont::DemiBold);
      break;
    case TextStyle::title3:
      f.setPointSizeF(base + 4);
      break;
  }
  // The flag only adds weight: a headline stays semibold without it.
  if (semibold) f.setWeight(QFont::DemiBold);
  return f;
}

QColor faded(QColor colour, double opacity) {
  // This replaces the colour's alpha and does not multiply it.
  colour.setAlphaF(static_cast<float>(opacity));
  return colour;
}

QColor secondary() { return faded(QApplication::palette().color(QPalette::WindowText), 0.6); }

QColor tertiary() { return faded(QApplication::palette().color(QPalette::WindowText), 0.38); }

QColor tone(StatusTone t) {
  switch (t) {
    case StatusTone::active:
      return QApplication::palette().color(QPalette::Highlight);
    case StatusTone::success:
      return tone_colour(Tone::success, QApplication::palette());
    case StatusTone::failure:
      return tone_colour(Tone::failure, QApplication::palette());
    case StatusTone::other:
      break;
  }
  return secondary();
}

// Sets both roles, because labels draw their text with WindowText and text editors with Text.
void setTextColour(QWidget* widget, const QColor& colour) {
  QPalette p = widget->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  widget->setPalette(p);
}

QLabel* plainLabel(const std::string& text, TextStyle style, QWidget* parent) {
  auto* label = new QLabel(parent);
  // The format is set before the text, so the text is never examined for markup.
  label->setTextFormat(Qt::PlainText);
  label->setText(qs(text));
  label->setFont(font(style));
  return label;
}

}  // namespace qvn::app::task_style
