// Process start-up shared by the program and the test harness: the panic
// hook, the application folder, the context thread with its large stack, and
// the start-up hook that registers the shared states before any command.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "db/db.hpp"
#include "util/app.hpp"

namespace vq::startup {

// The first step of every start: faults and escaping exceptions go to the
// panic log.
void install_panic_log_hook();

// The C library in the session's language (LANG, LC_ALL, LC_MESSAGES of the
// environment), so that the system's messages inside the program's texts
// ("No existe el fichero o el directorio") come in it; numbers keep the "C"
// form (a point before the decimals), whatever the language. Call at the
// start of main, before any other thread exists; GTK must then be told not
// to set the locale again (gtk_disable_setlocale).
void use_session_language();

// At most kMallocArenas allocator arenas for the whole process (glibc's
// mallopt M_ARENA_MAX), unless the environment already chose a number
// (MALLOC_ARENA_MAX, or a glibc.malloc.arena_max tunable). With the default
// of eight per processor, every thread of the command pool and of the web
// view grows an arena of its own, and the memory freed by one large reply
// after another stays kept in each of them. Call at the start of main, before
// any other thread exists.
inline constexpr int kMallocArenas = 2;
void bound_malloc_arenas();

// The application's folder in the roaming data folder: $XDG_DATA_HOME, else
// $HOME/.local/share, joined with the identifier; "./<identifier>" when
// neither is set. It holds the database, the window state and the web view's
// storage.
std::filesystem::path app_data_folder();

// Runs `body` on a thread of its own with an 8 MiB stack and waits for it.
// A thread that cannot be created is a fault ("unable to create thread with
// 8MiB stack: ...").
void run_on_context_thread(std::function<void()> body);

// Resolves and creates the data folder, opens "velmoranquist.sqlite" there
// (a damaged one set aside and made anew, db::open_or_renew_local_store),
// migrates it to the current version, imports the previous run's panic log,
// then registers std::shared_ptr<db::Db>, an empty vault::VaultState and, after
// a store made anew, db::StoreNotice in the application handle. Any failure before the registrations is returned; the
// connection is closed then.
std::expected<void, db::DbError> setup_shared_states(util::AppHandle& app);

// The start-up hook: setup_shared_states, its error as the text the user is
// shown (db::store_unusable_text of the data folder).
std::expected<void, std::string> setup_app(util::AppHandle& app);

// How a program with a window shows the start-up hook's failure to the user
// before the process ends: called on the thread that ran the hook, it
// returns once the user has seen it (or at once when it cannot be shown).
// None is set by default (the harness).
void set_setup_failure_window(std::function<void(const std::string& text)> show);

// Runs setup_app; its failure is recorded in the panic log ("Failed to setup
// app: error encountered during setup hook: {error}", where the next start
// imports it), written to standard error as the user's text, shown in the
// window of set_setup_failure_window, and the process ends with status 1:
// no panic, no core.
void setup_app_or_end(util::AppHandle& app);

// Runs setup_app_or_end on a thread of its own ("setup"), so that the
// caller's loop goes on (the window's page loads meanwhile), then calls
// `done` on that thread once the shared states are registered. A failure ends
// the process there as setup_app_or_end does.
void setup_app_in_background(std::shared_ptr<util::AppHandle> app, std::function<void()> done);

}  // namespace vq::startup
