// The settings commands: the whole settings document for the settings page,
// and storing back the document the page edited. The telemetry registration
// pair (installation id and token) belongs to the telemetry pass alone: no
// reply carries the token, and a document from the page never replaces the
// stored pair.
#pragma once

#include <expected>
#include <string>

#include "commands/call.hpp"
#include "db/settings.hpp"

namespace vq::commands {

// The reply form of a settings document: every key in order, telemetry_token
// "" (the token is wiped from the record before anything is written).
json::Json settings_reply_json(db::Settings settings);

// Stores the page's document in place of the stored one, keeping the stored
// installation id and token, under one hold of the database lock; then the
// document as read back. The error is the database's text.
std::expected<db::Settings, std::string> settings_save(db::Db& db, db::Settings from_page);

void settings_get_command(CommandCall&& call);
void settings_save_command(CommandCall&& call);

}  // namespace vq::commands
