// The Linux notifier of the release alerts: freedesktop notifications over
// the session D-Bus, through the GDBus of the glib the window build links
// with GTK.
//
// Each notice is one Notify call as app "Zolvane", expiring after 15
// seconds, with a "default" action; when the user clicks a notification of
// ours, `activate` runs (the window presents itself). The body is escaped
// for the servers that read markup, so an agent's label cannot restyle or
// forge a notification. No session bus, or no notification service on it,
// is the release alerts' unsupported error, after which the watcher stops
// asking. Never a shell, never a helper program.
#pragma once

#include <functional>
#include <memory>

#include "gui/releasealerts/notifier.h"

namespace zv::window {

// A connected notifier, or the unsupported one when no session bus can be
// reached. activate may be empty; it runs on the notifier's own thread.
std::unique_ptr<releasealerts::Notifier> NewDesktopNotifier(std::function<void()> activate);

}  // namespace zv::window
