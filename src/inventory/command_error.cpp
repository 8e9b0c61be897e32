/*
 * Gives a CommandError its text: the error it carries supplies its own, and an unreadable
 * certificate gets the fixed one.
 */
#include "inventory/command_error.hpp"

namespace vq::inventory {

std::string CommandError::display() const {
  // std::visit needs an overload for each alternative, so a new one must be added here too.
  struct Visitor {
    std::string operator()(const db::DbError& e) const { return e.display(); }
    std::string operator()(const store::StoreError& e) const { return e.display(); }
    std::string operator()(const vault::VaultError& e) const { return e.display(); }
    std::string operator()(const UnreadableCertificate&) const { return std::string(kUnreadableCertificateText); }
  };
  return std::visit(Visitor{}, value);
}

std::string command_error_display(const CommandError& error) { return error.display(); }

}  // namespace vq::inventory
