#include "startup/startup.hpp"

#include <malloc.h>
#include <pthread.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "db/setup.hpp"
#include "platform/paths.hpp"
#include "util/fault.hpp"
#include "util/text.hpp"
#include "vault/entries.hpp"
#include "vault/header.hpp"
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

namespace {

// What of the copy only this PC held: its certificates' own texts counted
// against the entries of the shared folder its settings named (entry names
// only: no password is needed to tell which certificates the vault holds).
db::OnlyHereLost only_here_lost(const std::filesystem::path& copy) {
  const db::SetAsideContents contents = db::read_set_aside_copy(copy);
  db::OnlyHereLost lost{.own_texts = std::nullopt, .opened = contents.opened};
  if (!contents.own_texts || !contents.vault_folder) return lost;
  if (contents.own_texts->empty()) {
    lost.own_texts = 0;
    return lost;
  }
  if (contents.vault_folder->empty()) {
    lost.own_texts = static_cast<std::int64_t>(contents.own_texts->size());
    return lost;
  }
  std::unordered_set<std::string> in_vault;
  std::error_code ec;
  const auto certs = *contents.vault_folder / std::string(vault::kVaultDirName) / std::string(vault::kCertsDirName);
  for (std::filesystem::directory_iterator it(certs, ec), end; !ec && it != end; it.increment(ec)) {
    if (auto fp = vault::entry_fingerprint_of_name(it->path().filename().string())) in_vault.insert(std::move(*fp));
  }
  if (ec) return lost;  // the shared folder out of reach: not counted
  std::int64_t missing = 0;
  for (const std::string& fp : *contents.own_texts) missing += in_vault.contains(util::ascii_uppercase(fp)) ? 0 : 1;
  lost.own_texts = missing;
  return lost;
}

}  // namespace

std::expected<void, db::DbError> setup_shared_states(util::AppHandle& app) {
  const std::filesystem::path data_dir = platform::data_dir_resolve(app.identifier());
  auto store = db::open_or_renew_local_store(data_dir);
  if (!store) return std::unexpected(std::move(store.error()));
  app.manage<db::Db>(std::move(store->db));
  if (store->set_aside) {
    app.manage<db::StoreNotice>(std::make_shared<db::StoreNotice>(
        db::StoreNotice{db::store_renewed_text(*store->set_aside, only_here_lost(*store->set_aside)), data_dir}));
  }
  app.manage<vault::VaultState>(std::make_shared<vault::VaultState>());
  return {};
}

std::expected<void, std::string> setup_app(util::AppHandle& app) {
  if (auto r = setup_shared_states(app); !r)
    return std::unexpected(db::store_unusable_text(platform::data_dir_resolve(app.identifier()), r.error()));
  return {};
}

namespace {
std::mutex g_failure_window_mutex;
std::function<void(const std::string&)> g_failure_window;  // guarded by g_failure_window_mutex
}  // namespace

void set_setup_failure_window(std::function<void(const std::string& text)> show) {
  const std::lock_guard lock(g_failure_window_mutex);
  g_failure_window = std::move(show);
}

void setup_app_or_end(util::AppHandle& app) {
  auto r = setup_shared_states(app);
  if (r) return;
  util::panic_log_record(util::setup_hook_failure_text(r.error().display()));
  const std::string text = db::store_unusable_text(platform::data_dir_resolve(app.identifier()), r.error());
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::function<void(const std::string&)> show;
  {
    const std::lock_guard lock(g_failure_window_mutex);
    show = g_failure_window;
  }
  if (show) show(text);
  std::fflush(nullptr);
  // Nothing of the start is left to unwind or to save: the store was never
  // registered, and the window's own threads must not run exit handlers.
  std::_Exit(1);
}

void setup_app_in_background(std::shared_ptr<util::AppHandle> app, std::function<void()> done) {
  try {
    std::thread([app = std::move(app), done = std::move(done)] {
      pthread_setname_np(pthread_self(), "setup");
      setup_app_or_end(*app);
      done();
    }).detach();
  } catch (const std::system_error& e) {
    util::fault("unable to create the setup thread: " + std::string(e.what()));
  }
}

}  // namespace vq::startup
