/*
 * Delegates to the carried error, so each alternative must offer display().
 */
#include "inventory/error.hpp"

namespace vq::inventory {

std::string InventoryError::display() const {
  return std::visit([](const auto& e) { return e.display(); }, value);
}

}  // namespace vq::inventory
