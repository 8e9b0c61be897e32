/*
 * Prepares the process before the application runs: the panic hook, the data folder, the shared
 * vault state and a thread with a stack of known size. setup_app reports a failure as text, and
 * setup_app_or_fault turns that text into a fault. The thread helper blocks its caller until the
 * body has returned.
 */
#include "lib/startup.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "util/fault.hpp"
#include "vault/state.hpp"

namespace vq::lib {

void install_panic_log_hook() { util::install_panic_hook(); }

// A variable counts only when it holds an absolute path; unset, empty or relative values fall
// through to the next choice. HOME=/home/u alone gives /home/u/.local/share/ plus the identifier.
std::filesystem::path app_data_folder() {
  const std::string id(util::kAppIdentifier);
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') return std::filesystem::path(x) / id;
  if (const char* h = std::getenv("HOME"); h && *h == '/') return std::filesystem::path(h) / ".local/share" / id;
  return std::filesystem::path(".") / id;
}

namespace {
void* context_thread_entry(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

void run_on_context_thread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t thread;
  // The thread gets the address of this call's own parameter, which stays valid only because the
  // join below waits for it.
  const int rc = pthread_create(&thread, &attr, &context_thread_entry, &body);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not promise to set errno, hence strerror(rc).
  if (rc != 0) {
    util::fault("unable to create thread with 8MiB stack: " + std::string(std::strerror(rc)) + " (os error " +
                std::to_string(rc) + ")");
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
}

std::expected<void, std::string> setup_app(util::AppHandle& app) {
  // Until the local store's own start-up is in place, the hook prepares the
  // application folder and registers the open-vault state.
  const std::filesystem::path folder = app_data_folder();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The error code is tested, not the return value of create_directories, which is also false when
  // the folder already exists.
  if (ec || !std::filesystem::is_directory(folder)) {
    const std::string cause = ec ? ec.message() : std::string("no es una carpeta");
    return std::unexpected("no se ha podido crear la carpeta de datos " + folder.string() + ": " + cause);
  }
  app.manage(std::make_shared<vault::VaultState>());
  return {};
}

void setup_app_or_fault(util::AppHandle& app) {
  if (auto r = setup_app(app); !r) util::fault(util::setup_hook_failure_text(r.error()));
}

}  // namespace vq::lib
