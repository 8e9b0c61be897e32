#include "sync/error.hpp"

namespace vq::sync {

std::string SyncError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, value);
}

std::expected<void, std::string> sync_result_text(const PassResult& result) {
  if (result) return {};
  return std::unexpected(result.error().display());
}

}  // namespace vq::sync
