// The updater's one error type: what went wrong while looking for, fetching,
// verifying or installing an update, with the Spanish text the user sees.
#pragma once

#include <string>

namespace vq::updater {

enum class UpdateErrorKind {
  NotConfigured,     // the build has no update address or key
  InsecureAddress,   // an address that is not https:
  Network,           // the server could not be reached or answered otherwise than 200
  Manifest,          // the manifest is not what the updater reads
  PublicKey,         // the configured key cannot be read
  Signature,         // a signature that does not verify, or cannot be read
  WrongKey,          // a signature made with another key
  VersionNotSigned,  // the trusted comment names no version
  VersionMismatch,   // the trusted comment names another version than the manifest
  Downgrade,         // the signed version is not newer than the installed one
  Package,           // the package's content is refused
  ReadOnlyInstall,   // the install folder cannot be changed by the program
  Install,           // extracting or swapping the folders failed
  UnknownUpdate,     // no pending update under this resource number
  NotDownloaded,     // install before download
  Busy,              // another download or installation is running
  RestartPending,    // an update is installed; the program must restart first
};

struct UpdateError {
  UpdateErrorKind kind = UpdateErrorKind::Install;
  std::string detail;  // what the text names: a cause, a version, a folder

  std::string display() const;
};

}  // namespace vq::updater
