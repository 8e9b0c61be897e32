// The settings commands: the whole settings document for the pages, and
// storing back the fields the pages edit. What the program's own commands
// write (the last backup, telemetry, the organisation's profile) belongs to
// them: no reply carries the token, and a document from a page never moves
// those fields back.
#pragma once

#include <expected>
#include <string>

#include "commands/call.hpp"
#include "db/settings.hpp"

namespace vq::commands {

// The reply form of a settings document: every key in order, telemetry_token
// "" (the token is wiped from the record before anything is written).
json::Json settings_reply_json(db::Settings settings);

// Stores the fields of the page's document that the pages edit into the
// stored document (see settings.cpp; never the agency certificate choice,
// which only dehu_gestoria_set changes), under one hold of the database lock;
// then the document as read back. The error is the database's text.
std::expected<db::Settings, std::string> settings_save(db::Db& db, db::Settings from_page);

void settings_get_command(CommandCall&& call);
void settings_save_command(CommandCall&& call);

}  // namespace vq::commands
