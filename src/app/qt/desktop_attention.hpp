#pragma once
// The desktop's attention hint for a window that came up while the user works elsewhere: on an X
// display the window manager is asked to mark it as demanding attention (_NET_WM_STATE), which
// taskbars and window lists show; elsewhere Qt's own alert. Asked directly, because Qt leaves it
// out for a window it counts as active although the window manager kept the keyboard elsewhere.

class QWidget;

namespace qvn::app {

// Marks the shown top-level widget; does nothing while it has the keyboard.
void ask_for_attention(QWidget& window);

}  // namespace qvn::app
