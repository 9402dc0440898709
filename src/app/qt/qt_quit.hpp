#pragma once
// The toolkit's end of quitting, the `terminate` of AppTermination on Qt: asks whether the
// application may end now and ends the event loop at once, or when the deferred reply comes
// (every host generation has exited, or the wait ran out).

#include "app/app_termination.hpp"

namespace qvn::app {

void terminate_qt_application(AppTermination& termination, QuitHosts& hosts);

}  // namespace qvn::app
