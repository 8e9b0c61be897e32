// The credential store on the desktop's Secret Service (libsecret). One item
// per (target, user) pair in the default collection, found by the attributes
// "target" and "user" of the program's own schema.
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>
#include <type_traits>
#include <utility>

#include "platform/credentials.hpp"
#include "util/bytes.hpp"
#include "util/text.hpp"

namespace vq::platform {

namespace {

// The schema is static because libsecret is given a pointer to it. With SECRET_SCHEMA_NONE the
// schema's name takes part in the matching, so changing it would make items stored earlier
// impossible to find. The entry with a null name ends the attribute list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {"es.marlowquendisvar.velmoranquist.Credential",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";

// Owns the GError that a call fills in and frees it once: a copy would free
// it twice, so it can only be moved.
struct ErrorHolder {
  // Must be null when its address is passed to a GLib call, so use a fresh holder for each call.
  GError* error = nullptr;
  ErrorHolder() = default;
  ErrorHolder(const ErrorHolder&) = delete;
  ErrorHolder& operator=(const ErrorHolder&) = delete;
  // Leaves the source null, so that its destructor frees nothing.
  ErrorHolder(ErrorHolder&& other) noexcept : error(std::exchange(other.error, nullptr)) {}
  ErrorHolder& operator=(ErrorHolder&& other) noexcept {
    if (this != &other) {
      if (error) g_error_free(error);
      error = std::exchange(other.error, nullptr);
    }
    return *this;
  }
  ~ErrorHolder() {
    if (error) g_error_free(error);
  }
  // Works without an error as well, and repairs invalid UTF-8 because the text ends up in a
  // CredentialError.
  std::string text() const { return util::utf8_lossy(error && error->message ? error->message : "error desconocido"); }
};
static_assert(!std::is_copy_constructible_v<ErrorHolder> && !std::is_copy_assignable_v<ErrorHolder>);
static_assert(std::is_nothrow_move_constructible_v<ErrorHolder> && std::is_nothrow_move_assignable_v<ErrorHolder>);

// Failures that mean nobody answers for the Secret Service (no session bus, no
// owner of the name and none that can be started), as opposed to a service
// that answered with a failure.
bool is_no_service(const GError* e) {
  // The domain is compared before the code, since GLib's error numbers have a meaning only within
  // their domain. Other D-Bus errors, such as a denied access or a missing reply, come out false
  // and are reported as real failures.
  if (!e) return false;
  if (e->domain == G_DBUS_ERROR) {
    switch (e->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  return false;
}

// Whether something answers for the Secret Service on the session bus: a bus
// is reachable and the name has an owner or can be started. `why` gets the
// reason when not.
bool service_reachable(std::string& why) {
  // Asks the bus in two steps: whether the name has an owner now, and if not, whether the bus
  // could start one on demand. `why` may hold text from a failed first question even when the
  // result is true, so read it only after false.
  ErrorHolder err;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err.error);
  if (!bus) {
    why = "no session bus: " + err.text();
    return false;
  }
  // Returns a reference the caller must release, or null with the reason in `why`. The call takes
  // over the floating `args`, and waits at most 5000 ms, so the two questions together can block
  // for about ten seconds.
  auto ask = [&](const char* method, GVariant* args) -> GVariant* {
    ErrorHolder e;
    GVariant* r =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e.error);
    if (!r) why = e.text();
    return r;
  };
  bool reachable = false;
  if (GVariant* owner = ask("NameHasOwner", g_variant_new("(s)", kSecretsBusName))) {
    // g_variant_get writes a gboolean, which is as wide as an int; a C++ bool would be too small
    // for it.
    gboolean has = FALSE;
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
    reachable = has;
  }
  if (!reachable) {
    if (GVariant* names = ask("ListActivatableNames", nullptr)) {
      GVariantIter* iter = nullptr;
      g_variant_get(names, "(as)", &iter);
      const gchar* name = nullptr;
      // "&s" borrows each string from `names` without copying it, so `names` is released only
      // after the loop.
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (g_strcmp0(name, kSecretsBusName) == 0) reachable = true;
      }
      g_variant_iter_free(iter);
      g_variant_unref(names);
    }
    // Keeps the reason of a failed call if there is one; the general text is for a bus that
    // answered both questions with no.
    if (!reachable && why.empty()) why = "nothing answers for org.freedesktop.secrets on the session bus";
  }
  g_object_unref(bus);
  return reachable;
}

// For the case that nobody answers; failure() below is for a service that answered with an error.
CredentialError no_access(const std::string& detail) {
  return CredentialError{"Couldn't access platform secure storage: " + detail};
}
CredentialError failure(const std::string& detail) {
  return CredentialError{"Platform secure storage failure: " + detail};
}

// Holds no state: each operation first asks service_reachable and then makes its libsecret call.
// The service can vanish between the two, so the call's own error goes through is_no_service as
// well. In both places its absence means "no secret" to read, success to remove and an error to
// write.
class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, CredentialError> read(std::string_view target,
                                                                  std::string_view user) override {
    std::string why;
    if (!service_reachable(why)) return std::optional<std::string>{};
    // libsecret needs NUL-terminated strings, which a string_view does not promise. The same
    // copies are made in write and remove.
    const std::string t(target), u(user);
    ErrorHolder err;
    SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &err.error, "target",
                                                            t.c_str(), "user", u.c_str(), nullptr);
    if (err.error) {
      if (is_no_service(err.error)) return std::optional<std::string>{};
      return std::unexpected(failure(err.text()));
    }
    // Null without an error means that no item matches.
    if (!value) return std::optional<std::string>{};
    gsize size = 0;
    const gchar* data = secret_value_get(value, &size);
    // Built from the reported size, so the data needs no closing NUL; null data gives an empty
    // secret.
    std::string secret(data ? data : "", data ? size : 0);
    secret_value_unref(value);  // libsecret clears its copy when released
    if (!util::utf8_valid(secret)) {
      util::secure_zero(secret);
      return std::unexpected(CredentialError{"Data is not UTF-8 encoded"});
    }
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<void, CredentialError> write(std::string_view target, std::string_view user,
                                             std::string_view secret) override {
    // Checked before the bus is asked, so an unsuitable secret gets the same error whether or not
    // a service is running.
    if (auto e = credential_secret_check(secret)) return std::unexpected(std::move(*e));
    std::string why;
    if (!service_reachable(why)) return std::unexpected(no_access(why));
    const std::string t(target), u(user);
    const std::string label = "Velmoranquist: " + t;
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorHolder err;
    // An item with the same attributes is updated instead of added beside the old one, which keeps
    // one secret per pair. The null after the last attribute ends the variable argument list.
    const gboolean ok =
        secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &err.error, "target", t.c_str(), "user", u.c_str(), nullptr);
    // Released before the result is looked at, so that success and failure both drop this
    // reference.
    secret_value_unref(value);
    if (!ok) {
      if (is_no_service(err.error)) return std::unexpected(no_access(err.text()));
      return std::unexpected(failure(err.text()));
    }
    return {};
  }

  // Asks only whether something answers and stores nothing, so a write that follows can still
  // fail.
  std::optional<CredentialError> unavailable() override {
    std::string why;
    if (!service_reachable(why)) return no_access(why);
    return std::nullopt;
  }

  std::expected<void, CredentialError> remove(std::string_view target, std::string_view user) override {
    std::string why;
    if (!service_reachable(why)) return {};
    const std::string t(target), u(user);
    ErrorHolder err;
    // Clears every matching item; none matching is no error.
    secret_password_clear_sync(credential_schema(), nullptr, &err.error, "target", t.c_str(), "user", u.c_str(),
                               nullptr);
    // The call's boolean is not used, because it is also false when nothing matched; only an error
    // tells a real failure.
    if (err.error && !is_no_service(err.error)) return std::unexpected(failure(err.text()));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> make_secret_service_store() { return std::make_shared<SecretServiceStore>(); }

}  // namespace vq::platform
