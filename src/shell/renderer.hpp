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

}  // namespace vq::shell
