/*
 * Builds the shared vault of an office and the PCs around it. An Office keeps one opened vault for
 * its reads and writes, while each Pc owns a database and a clock value that at() installs as the
 * process clock before handing out the database.
 */
#include "office_fixture.hpp"

#include <stdexcept>

#include "platform/credentials.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "vault/envelope.hpp"

namespace vq::test {

Office::Office(bool real) {
  if (!real) {
    vault_ = keyed_test_vault(folder_.path());
    return;
  }
  auto created = vault::vault_create_files(folder_.path().string(), kOfficePassword);
  if (!created) throw std::runtime_error("vault create: " + created.error().display());
  vault_ = std::move(*created);
}

vault::OpenVault Office::unlock() const {
  auto opened = vault::vault_open_with_password(folder_.path().string(), kOfficePassword);
  if (!opened) throw std::runtime_error("vault open: " + opened.error().display());
  return std::move(*opened);
}

// Two layers come back: a failed read throws, while a successful read without a file gives
// nullopt.
std::optional<std::string> Office::read_shared(const std::string& name, const std::string& label) const {
  auto r = vault::shared_file_read(vault_.dir, vault_.key, vault_.org_id(), name, label);
  if (!r) throw std::runtime_error("shared read: " + r.error().display());
  if (!*r) return std::nullopt;
  return std::string(util::as_text(**r));
}

void Office::write_shared(const std::string& name, const std::string& label, const std::string& text) const {
  auto w = vault::shared_file_write(test::writable(vault_), name, label, util::as_bytes(text));
  if (!w) throw std::runtime_error("shared write: " + w.error().display());
}

Pc::Pc(std::int64_t clock) : migrated_(data_.path()), clock_(clock) {
  // Put back at every PC: a test of the same program may have put another
  // store in place since.
  static const auto memory_store = platform::make_memory_credential_store();
  platform::set_credential_store(memory_store);
}

// The test clock belongs to the process, so this also takes it from any other Pc until that one
// calls at() again.
Pc::~Pc() { util::clear_test_clock(); }

// The step is added first: a new Pc at 1'700'000'000 runs its first at() at 1'700'000'001, and
// at(0) reinstalls the current time.
db::Db& Pc::at(std::int64_t step) {
  clock_ += step;
  util::set_test_clock_seconds(clock_);
  return migrated_.db();
}

}  // namespace vq::test
