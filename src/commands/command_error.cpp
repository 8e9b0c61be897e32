/*
 * Carries the errors of the synchronisation and the inventory over into the command layer's one
 * error type, and gives the text of whichever case it holds.
 */
#include "commands/command_error.hpp"

namespace vq::commands {

namespace {
// Wraps whichever alternative is held. It compiles only while CommandError can hold each
// alternative of the source variant, so a case added there needs one here and in display().
template <class Variant>
CommandError carry(Variant&& v) {
  return std::visit([](auto&& inner) { return CommandError{std::forward<decltype(inner)>(inner)}; },
                    std::forward<Variant>(v));
}
}  // namespace

CommandError CommandError::from(sync::SyncError e) { return carry(std::move(e.value)); }
CommandError CommandError::from(inventory::InventoryError e) { return carry(std::move(e.value)); }

std::string CommandError::display() const {
  struct Visitor {
    std::string operator()(const vault::VaultError& e) const { return e.display(); }
    std::string operator()(const db::DbError& e) const { return e.display(); }
    std::string operator()(const store::StoreError& e) const { return e.display(); }
    std::string operator()(const UnreadableCertificate&) const { return std::string(kUnreadableCertificateText); }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace vq::commands
