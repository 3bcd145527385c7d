#pragma once
// The Launcher of this desktop: xdg-open for links, the session bus's file manager for files.
// Thread-safe.

#include "platform/launcher.h"

#include <memory>

namespace corvanta::platform {

std::unique_ptr<Launcher> make_desktop_launcher();

}  // namespace corvanta::platform
