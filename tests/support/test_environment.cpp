// Every test program starts with the user folders pointed into its scratch
// home, so that no test ever reads or writes the real ones (the test runner
// passes HOME; the folders below are derived from it).
#include <cstdlib>
#include <string>

namespace {

struct ScratchFolders {
  ScratchFolders() {
    const char* home = std::getenv("HOME");
    if (!home || std::string(home).rfind(VQ_TEST_BINARY_DIR, 0) != 0) return;
    const std::string h = home;
    setenv("XDG_DATA_HOME", (h + "/.local/share").c_str(), 1);
    setenv("XDG_STATE_HOME", (h + "/.local/state").c_str(), 1);
    setenv("XDG_DATA_DIRS", (h + "/system-share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (h + "/.config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (h + "/.cache").c_str(), 1);
  }
};

const ScratchFolders g_scratch_folders;

}  // namespace
