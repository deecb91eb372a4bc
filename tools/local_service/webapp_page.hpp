#pragma once

#include <string_view>

namespace tandrel::local_service {

// The stand-in of the service's web application that the main window shows in development and tests: one
// page reporting whether a session was handed over, the live recording status with its levels, buttons for
// the seven desktop commands, the playback video and the live transcript's lines.
std::string_view webapp_page();

}  // namespace tandrel::local_service
