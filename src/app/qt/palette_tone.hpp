#pragma once
// Colours that carry a meaning (saved, a warning, an error) taken against the palette: the hue
// says what it means, the lightness follows the window's background so the text stays readable
// in a light theme and in a dark one. Main thread only (widgets' palettes).

#include <QColor>
#include <QPalette>

class QWidget;

namespace qvn::app {

enum class Tone { success, warning, failure };

// The tone as a text colour on `palette`'s window background.
QColor tone_colour(Tone tone, const QPalette& palette);
// Draws `widget`'s text in the tone on its own palette's background.
void set_tone(QWidget* widget, Tone tone);

}  // namespace qvn::app
