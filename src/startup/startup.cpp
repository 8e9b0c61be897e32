#include "startup/startup.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "db/setup.hpp"
#include "platform/paths.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"
#include "vault/state.hpp"

namespace vq::startup {

void install_panic_log_hook() { util::install_panic_hook(); }

void use_session_language() {
  // A language the system does not have leaves the "C" locale in place.
  std::setlocale(LC_ALL, "");       // NOLINT(concurrency-mt-unsafe): at the start of main, before any other thread
  std::setlocale(LC_NUMERIC, "C");  // NOLINT(concurrency-mt-unsafe): at the start of main, before any other thread
}

void bound_malloc_arenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES"); tunables && std::strstr(tunables, "arena_max")) return;
  mallopt(M_ARENA_MAX, kMallocArenas);  // NOLINT(concurrency-mt-unsafe): at the start of main, before any other thread
}

std::filesystem::path app_data_folder() { return platform::data_dir_resolve(util::kAppIdentifier); }

namespace {
void* context_thread_entry(void* arg) {
  (*static_cast<std::function<void()>*>(arg))();
  return nullptr;
}
}  // namespace

void run_on_context_thread(std::function<void()> body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::size_t{8} * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, &context_thread_entry, &body);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    util::fault("unable to create thread with 8MiB stack: " + util::errno_message(rc) + " (os error " +
                std::to_string(rc) + ")");
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
}

std::expected<void, db::DbError> setup_shared_states(util::AppHandle& app) {
  auto store = db::open_or_renew_local_store(platform::data_dir_resolve(app.identifier()));
  if (!store) return std::unexpected(std::move(store.error()));
  app.manage<db::Db>(std::move(store->db));
  if (store->set_aside) {
    app.manage<db::StoreNotice>(
        std::make_shared<db::StoreNotice>(db::StoreNotice{db::store_renewed_text(*store->set_aside)}));
  }
  app.manage<vault::VaultState>(std::make_shared<vault::VaultState>());
  return {};
}

std::expected<void, std::string> setup_app(util::AppHandle& app) {
  if (auto r = setup_shared_states(app); !r) return std::unexpected(r.error().display());
  return {};
}

void setup_app_or_fault(util::AppHandle& app) {
  if (auto r = setup_app(app); !r) util::fault(util::setup_hook_failure_text(r.error()));
}

void setup_app_in_background(std::shared_ptr<util::AppHandle> app, std::function<void()> done) {
  try {
    std::thread([app = std::move(app), done = std::move(done)] {
      pthread_setname_np(pthread_self(), "setup");
      setup_app_or_fault(*app);
      done();
    }).detach();
  } catch (const std::system_error& e) {
    util::fault("unable to create the setup thread: " + std::string(e.what()));
  }
}

}  // namespace vq::startup
