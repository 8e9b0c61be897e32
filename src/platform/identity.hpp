// Who is working where: the text "{user}@{host}" stamped into the updated_by
// and by fields of the records the user changes.
#pragma once

#include <string>
#include <string_view>

namespace vq::platform {

// user: USER, else USERNAME, else "?" (a variable counts when it is set and
// valid UTF-8; a set but empty USER gives an empty user part).
// host: HOSTNAME, else COMPUTERNAME (taken untrimmed, "?" when empty), else
// the system's host name, trimmed of white space, "?" when it is empty or
// cannot be had. Never fails; takes no lock.
std::string current_user_identity();

// The trimmed standard output of a program run without arguments and without
// a shell (found through PATH), U+FFFD in place of invalid UTF-8; "?" when it
// cannot be started or prints nothing. The exit status is not looked at.
std::string host_from_program(const std::string& program);

}  // namespace vq::platform
