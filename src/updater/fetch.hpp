// The updater's network calls: the update manifest and an update package,
// fetched over HTTPS with the program's one HTTP client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vq::updater {

struct UpdateFetchOptions {
  // Manifest: the whole exchange ends within this time. Package: the time
  // until the reply begins, and the longest pause while its body arrives.
  std::chrono::milliseconds timeout{30'000};
  std::optional<std::string> ca_file;  // tests trust their own authority
  std::uint64_t max_bytes = 0;         // 0: no limit
};

struct UpdateFetchWatch {
  // Once, when a 200 reply begins: its declared length, when it has one.
  std::function<void(std::optional<std::uint64_t> length)> on_started;
  // For each piece of the body of that reply.
  std::function<void(std::size_t bytes)> on_piece;
};

// The body of a 200 reply to a GET of the address (https: only). The error is
// the Spanish text that follows "no se ha podido consultar el servidor de
// actualizaciones: " (the client's text, or "ha respondido 404 Not Found").
std::expected<std::string, std::string> fetch_update_resource(const std::string& url, const UpdateFetchOptions& options,
                                                              const UpdateFetchWatch& watch = {});

}  // namespace vq::updater
