// The environment of the programs this process launches (default
// applications, a new instance of itself): its own, less the variables it set
// only for itself and the helpers it starts through its libraries (the web
// view's processes), which a launched program must not inherit.
#pragma once

#include <gio/gio.h>

namespace vq::platform {

// Sets `name` to `value` for this process and its libraries' helpers unless
// the caller's environment has it already (the caller's value is kept, and
// launched programs inherit it as usual); a variable set here is kept out of
// launched programs. At start-up only, before any other thread.
void set_for_this_process(const char* name, const char* value);

// A launch context for GIO's launches whose environment lacks those
// variables; the caller owns it.
GAppLaunchContext* new_launch_context();

// This process's environment without those variables, for g_spawn_*;
// free it with g_strfreev.
gchar** launch_environment();

}  // namespace vq::platform
