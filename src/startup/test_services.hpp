// For the window tests of test builds: the real program talks to the test's
// own DEHú and telemetry servers on loopback in place of the build's.
#pragma once

#include "util/app.hpp"

namespace vq::startup {

// When the program is built with VQ_TEST_HOOKS and $VQ_TEST_SERVICES names a
// regular file of this user that nobody else may write, its JSON object
//   {"dehu_base", "dehu_action_base", "dehu_ns_base", "dehu_timeout_ms",
//    "dehu_ca_file", "telemetry_base", "telemetry_ca_file"}   (each optional;
//    the authority files replace the system's)
// registers a DEHú client and a telemetry configuration with those values
// (the build's for the rest). Call before the first command is served.
// Anything else (no variable, a file not fit, bad JSON) changes nothing.
void apply_test_services(util::AppHandle& app);

// Whether this build honours $VQ_TEST_SERVICES (test builds only).
bool test_services_honoured();

}  // namespace vq::startup
