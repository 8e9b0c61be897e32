// The telemetry commands: the state the settings page shows, the switch, the
// organisation profile, and the two asynchronous ones that run a telemetry
// pass (telemetry_sync) or queue an error report (telemetry_report).
#pragma once

#include <expected>
#include <string>

#include "commands/call.hpp"
#include "telemetry/config.hpp"
#include "telemetry/status.hpp"

namespace vq::commands {

// The JSON object of a status: enabled, registered, install_id, last_ping,
// org_name, contact_name, contact_email, contact_phone, consent_contact,
// org_asked, pending_errors, registration_blocked. Never the token.
Json telemetry_status_to_json(const telemetry::TelemetryStatus& status);

// The telemetry service the program talks to: a telemetry::TelemetryConfig
// registered in the application handle (the test harness does so), else the
// build's.
telemetry::TelemetryConfig telemetry_config_of(const CommandCall& call);

void telemetry_status_command(CommandCall&& call);
void telemetry_set_enabled_command(CommandCall&& call);
void telemetry_save_profile_command(CommandCall&& call);
void telemetry_sync_command(CommandCall&& call);
void telemetry_report_command(CommandCall&& call);

}  // namespace vq::commands
