// The embedded-file lookup that answers the web view's requests: any request
// path is answered with one of the embedded files or "not found", never a
// crash, and every answer names a file of the table.
#include "shell/assets.hpp"

#include <cstdlib>

#include "fuzz_support.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  const std::string_view path = fuzz::text_of(data, size);
  const auto& table = shell::embedded_ui();
  const auto served = shell::serve_asset(table, path);
  if (served.status == 200) {
    if (!table.lookup(served.served_path)) std::abort();
  } else if (served.status != 404 || !served.body.empty()) {
    std::abort();
  }
  (void)util::percent_decode(path);
  (void)shell::content_type_for(path);
  (void)shell::is_own_url(path);
  return 0;
}
