#include "app/qt/palette_tone.hpp"

#include <QWidget>

namespace qvn::app {

namespace {

int hue(Tone tone) {
  switch (tone) {
    case Tone::success:
      return 123;
    case Tone::warning:
      return 33;
    case Tone::failure:
      break;
  }
  return 2;
}

}  // namespace

QColor tone_colour(Tone tone, const QPalette& palette) {
  // Dark on a light background, light on a dark one; saturated enough to read as its hue.
  const bool dark_background = palette.color(QPalette::Window).lightnessF() < 0.5;
  return QColor::fromHsl(hue(tone), 190, dark_background ? 180 : 66);
}

void set_tone(QWidget* widget, Tone tone) {
  QPalette palette = widget->palette();
  const QColor colour = tone_colour(tone, palette);
  palette.setColor(QPalette::WindowText, colour);
  palette.setColor(QPalette::Text, colour);
  widget->setPalette(palette);
}

}  // namespace qvn::app
