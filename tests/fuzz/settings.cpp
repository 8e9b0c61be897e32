// The settings document of the local store: any text reads as settings or
// gives the reader's error; settings that were read are written and read
// back to the same settings.
#include "db/settings.hpp"

#include <cstdlib>

#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using namespace vq;
  if (const char* out = fuzz::seed_folder()) {
    fuzz::write_seed(out, "defaults", db::settings_write_json(db::Settings{}));
    db::Settings s;
    s.sync_folder = "/srv/oficina";
    s.backup_dir = "/srv/copias";
    s.last_backup_at = 1700000000;
    s.org_name = "Gestoría Ruiz";
    s.contact_email = "ana@example.es";
    s.dehu_gestoria_certs = {std::string(64, 'A'), std::string(64, 'B')};
    s.dehu_auto_download = true;
    fuzz::write_seed(out, "filled", db::settings_write_json(s));
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  auto settings = db::settings_read_json(fuzz::text_of(data, size));
  if (!settings) {
    (void)settings.error().display();
    return 0;
  }
  auto back = db::settings_read_json(db::settings_write_json(*settings));
  if (!back || !(*back == *settings)) std::abort();
  return 0;
}
