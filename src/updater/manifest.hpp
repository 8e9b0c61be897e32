// The update manifest that the update address serves, and the version that
// an update package's signature vouches for.
//
//   {"version": "0.1.49",
//    "notes": "…", "pub_date": "2026-03-01T09:00:00Z",          (optional)
//    "platforms": {"linux-x86_64": {"url": "https://…/velmoranquist-0.1.49-linux-x86_64.tar.gz",
//                                   "signature": "<Base64 of the .minisig text>"}}}
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "config/app_config.hpp"
#include "updater/error.hpp"

namespace vq::updater {

// The platform key of this build's packages.
inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

struct UpdateManifest {
  std::string version;  // as written
  config::SemVer semver;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // of this platform's package
  std::string signature;  // the .minisig text, decoded from Base64
};

// Reads the manifest strictly (a key twice, a wrong kind or a missing key is
// refused; unknown keys are skipped) and picks the entry of `target`.
std::expected<UpdateManifest, UpdateError> parse_update_manifest(std::string_view text,
                                                                 std::string_view target = kUpdateTarget);

// The version named by a trusted comment: its one field "version:X.Y.Z"
// among fields separated by blanks or tabs, e.g.
// "timestamp:1767000000\tfile:velmoranquist-0.1.49-linux-x86_64.tar.gz\tversion:0.1.49".
std::expected<std::string, UpdateError> signed_version(std::string_view trusted_comment, std::string_view offered);

// The scheme of the address is https (letter case ignored).
bool is_https_address(std::string_view url);

}  // namespace vq::updater
