// The transfer-file commands: certvault_export writes all or some vault
// certificates into a ".certvault" file under a password of its own,
// certvault_import merges such a file into the open vault. Both derive a key
// (Argon2id, 64 MiB and three passes for a new file): their bodies run on the
// blocking pool and reply from there, holding the vault lock from the check
// for an open vault to the reply.
#pragma once

#include "commands/call.hpp"

namespace vq::commands {

// state "vault_state"; "path" text, "fingerprints" optional list of texts,
// "password" text. Replies the number of records written.
void certvault_export_command(CommandCall&& call);
// state "vault_state"; "path" text, "password" text. Replies the ImportReport.
void certvault_import_command(CommandCall&& call);

}  // namespace vq::commands
