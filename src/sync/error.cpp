/*
 * Turns a pass's error into text and settles whether it ends the pass: with a null report the
 * error is the result, otherwise a note goes into the report and the pass returns success.
 */
#include "sync/error.hpp"

#include "sync/shared_list.hpp"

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

PassResult unreadable_result(std::string_view file_name, vault::VaultError error, SyncReport* failures) {
  if (!failures) return std::unexpected(sync_error(std::move(error)));
  // Unlike in push_result, the error's own text is dropped; the note is built from the file name
  // alone.
  failures->note_unread(shared_file_unreadable_text(file_name));
  return {};
}

bool content_unreadable(const vault::VaultError& error) {
  return error.kind == vault::VaultError::Kind::Tampered || error.kind == vault::VaultError::Kind::UnknownFormat;
}

}  // namespace vq::sync
