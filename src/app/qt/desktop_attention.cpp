/*
 * Asks the X window manager directly to mark a window, and uses Qt's alert where there is no X
 * connection.
 */
#include "app/qt/desktop_attention.hpp"

#include <xcb/xcb.h>

#include <QApplication>
#include <QGuiApplication>
#include <QWidget>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace qvn::app {

namespace {

// `length` leaves out the terminating zero. The call waits for the server's reply, which xcb
// allocates with malloc, hence the `free` deleter; a failed request gives XCB_ATOM_NONE.
xcb_atom_t atom_named(xcb_connection_t* x, const char* name, std::uint16_t length) {
  const auto free_reply = [](void* reply) { std::free(reply); };
  const std::unique_ptr<xcb_intern_atom_reply_t, decltype(free_reply)> reply(
      xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, length, name), nullptr), free_reply);
  return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

}  // namespace

void ask_for_attention(QWidget& window) {
  const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  xcb_connection_t* x = x11 && QGuiApplication::platformName() == QLatin1String("xcb") ? x11->connection() : nullptr;
  if (x == nullptr) {
    QApplication::alert(&window);
    return;
  }
  static constexpr char kState[] = "_NET_WM_STATE";
  static constexpr char kAttention[] = "_NET_WM_STATE_DEMANDS_ATTENTION";
  // `sizeof` counts the terminating zero: 14 - 1 = 13 characters for `_NET_WM_STATE`.
  const xcb_atom_t state = atom_named(x, kState, sizeof kState - 1);
  const xcb_atom_t attention = atom_named(x, kAttention, sizeof kAttention - 1);
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
  if (state == XCB_ATOM_NONE || attention == XCB_ATOM_NONE || screen == nullptr) return;
  // The window manager's protocol (EWMH): a client message to the root window, "add" (1).
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  // The data is read as 32-bit values. `data32[2]`, the place for a second state, stays 0 from the
  // initialisation because only one is changed.
  event.format = 32;
  event.window = static_cast<xcb_window_t>(window.winId());
  event.type = state;
  event.data.data32[0] = 1;
  event.data.data32[1] = attention;
  event.data.data32[3] = 1;  // from an application
  // Sent to the root window with these masks, the event reaches the window manager, which listens
  // there.
  xcb_send_event(x, 0, screen->root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                 reinterpret_cast<const char*>(&event));
  // xcb buffers requests and no reply is awaited here, so without the flush the event could stay
  // unsent.
  xcb_flush(x);
}

}  // namespace qvn::app
