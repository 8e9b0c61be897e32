/*
 * Sets environment variables that WebKit reads, before any web view exists: the renderer from the
 * GPU nodes found, the script engine's thresholds from a fixed table.
 */
#include "shell/renderer.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "platform/launch_environment.hpp"

namespace vq::shell {

bool has_gpu_render_node(const std::filesystem::path& dri_folder) {
  std::error_code ec;
  // A missing or unreadable folder sets ec and counts as no GPU.
  for (std::filesystem::directory_iterator it(dri_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("renderD")) continue;
    if (::access(it->path().c_str(), R_OK | W_OK) == 0) return true;
  }
  return false;
}

bool choose_web_renderer(const std::filesystem::path& dri_folder) {
  constexpr const char* kVariable = "WEBKIT_DISABLE_DMABUF_RENDERER";
  // A preset value decides alone: "0" returns false, anything else true, without looking at the
  // folder.
  if (const char* set = std::getenv(kVariable); set != nullptr) return std::string_view(set) != "0";
  if (has_gpu_render_node(dri_folder)) return false;
  ::setenv(kVariable, "1", 0);  // NOLINT(concurrency-mt-unsafe): at start-up, before any other thread
  return true;
}

void choose_script_engine_thresholds() {
  for (const auto& option : kScriptEngineOptions) platform::set_for_this_process(option.variable, option.value);
}

}  // namespace vq::shell
