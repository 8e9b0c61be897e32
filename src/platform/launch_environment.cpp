#include "platform/launch_environment.hpp"

#include <cstdlib>
#include <string>
#include <vector>

namespace vq::platform {

namespace {

// Written at start-up only, before any other thread; read afterwards.
std::vector<std::string>& own_variables() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

void set_for_this_process(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return;
  ::setenv(name, value, 0);  // NOLINT(concurrency-mt-unsafe): at start-up, before any other thread
  own_variables().emplace_back(name);
}

GAppLaunchContext* new_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : own_variables()) g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

gchar** launch_environment() {
  gchar** env = g_get_environ();
  for (const std::string& name : own_variables()) env = g_environ_unsetenv(env, name.c_str());
  return env;
}

}  // namespace vq::platform
