#include "sync/error.hpp"

namespace vq::sync {

std::string SyncError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, value);
}

std::expected<void, std::string> sync_result_text(const PassResult& result) {
  if (result) return {};
  return std::unexpected(result.error().display());
}

PassResult push_result(std::expected<void, vault::VaultError> written, SyncReport* failures) {
  if (written) return {};
  if (!failures) return std::unexpected(sync_error(std::move(written.error())));
  failures->note_failure(written.error().display());
  return {};
}

}  // namespace vq::sync
