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
// page function and collects its garbage.
//
// Compiling: the pages run most of their code a few hundred times while they
// mount, and each compiler tier that starts then keeps megabytes of memory for
// the life of the process. The first compiler waits for 5000 executions
// (WebKit: 500) and the optimising one for 20000 (WebKit: 1000), so that only
// code that stays hot is compiled (a long list still is, after a few more
// milliseconds).
//
// Collecting: the pages keep little between visits (about 5 MiB of script
// objects), but a visit builds a lot that is left with the page (the vault's
// list of 2,040 entries is some 20 MiB while it is shown). The collector lets
// the heap grow to a multiple of what its last full collection kept before it
// runs the next one, and on a machine with 16 GiB of memory or more that
// multiple is about four (below, two), so what the pages left behind piled up
// to several times what the pages hold before it was collected. Here the heap
// grows as on a smaller machine whatever the machine has, by half of what was
// kept (WebKit: doubles), from at least 16 MiB (WebKit: 32 MiB): a full
// collection comes sooner after a page is left, only while the pages make new
// objects, and a window at rest runs none.
//
// Set as JSC_* variables for the web processes started from then on; a value
// the caller has set already is kept. The programs the window launches (the
// default applications, a restart's new instance) do not inherit the values
// set here (platform/launch_environment.hpp). Called before the first web
// view exists.
struct ScriptEngineOption {
  const char* variable;
  const char* value;
};
inline constexpr ScriptEngineOption kScriptEngineOptions[] = {
    {"JSC_thresholdForJITAfterWarmUp", "5000"},
    {"JSC_thresholdForJITSoon", "1000"},
    {"JSC_thresholdForOptimizeAfterWarmUp", "20000"},
    {"JSC_thresholdForOptimizeAfterLongWarmUp", "20000"},
    {"JSC_thresholdForOptimizeSoon", "20000"},
    {"JSC_aggressiveHeapThresholdInMB", "1048576"},  // 1 TiB: the growth of a machine under 16 GiB
    {"JSC_smallHeapGrowthFactor", "1.5"},
    {"JSC_largeHeapSize", "16777216"},
};
void choose_script_engine_thresholds();

}  // namespace vq::shell
