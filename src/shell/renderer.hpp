// The web view's renderer, chosen at start from what the machine has: WebKit's
// DMABUF renderer pays off with a GPU and costs start-up time and memory
// without one (it then draws in software through a second path).
#pragma once

#include <filesystem>

namespace vq::shell {

// True when the folder holds a GPU render node ("renderD" followed by its
// number) that this user may open for reading and writing.
bool has_gpu_render_node(const std::filesystem::path& dri_folder = "/dev/dri");

// Without a GPU render node, WEBKIT_DISABLE_DMABUF_RENDERER=1 for the web
// processes; a machine with one keeps WebKit's default. A value the caller has
// set already is kept either way. Called before the first web view exists.
// Returns whether the DMABUF renderer was left out.
bool choose_web_renderer(const std::filesystem::path& dri_folder = "/dev/dri");

// The thresholds at which the script engine of the web processes compiles a
// page function: the pages run most of their code a few hundred times while
// they mount, and each compiler tier that starts then keeps megabytes of
// memory for the life of the process. The first compiler waits for 5000
// executions (WebKit: 500) and the optimising one for 20000 (WebKit: 1000),
// so that only code that stays hot is compiled (a long list still is, after a
// few more milliseconds). Set as JSC_* variables for the processes started
// from then on; a value the caller has set already is kept. Called before the
// first web view exists.
struct ScriptEngineOption {
  const char* variable;
  const char* value;
};
inline constexpr ScriptEngineOption kScriptEngineOptions[] = {
    {"JSC_thresholdForJITAfterWarmUp", "5000"},       {"JSC_thresholdForJITSoon", "1000"},
    {"JSC_thresholdForOptimizeAfterWarmUp", "20000"}, {"JSC_thresholdForOptimizeAfterLongWarmUp", "20000"},
    {"JSC_thresholdForOptimizeSoon", "20000"},
};
void choose_script_engine_thresholds();

}  // namespace vq::shell
