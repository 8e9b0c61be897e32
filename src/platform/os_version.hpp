// The operating system's version as the telemetry reports it: the
// distribution's name from os-release and the kernel's release.
#pragma once

#include <string>
#include <string_view>

namespace vq::platform {

// "{distribution}; {kernel name} {kernel release}" from /etc/os-release (else
// /usr/lib/os-release) and uname; either half alone when the other cannot be
// had, the empty text when neither can. Never fails.
std::string os_version_read();

// The distribution's name in an os-release text: PRETTY_NAME, else NAME and
// VERSION_ID joined by a space; empty when there is none. Values may be
// quoted with " or ' (backslash escapes inside double quotes); invalid UTF-8
// becomes U+FFFD.
std::string os_release_name(std::string_view text);

// The two halves joined as os_version_read does.
std::string os_version_join(std::string_view distribution, std::string_view kernel);

}  // namespace vq::platform
