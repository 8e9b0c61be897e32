// Installing a PKCS#12 file into the folder store, as the import of a
// certificate file and the installation of a vault bundle do: any bytes and
// either password are installed or refused with a StoreError, never a crash.
#include <filesystem>

#include "fuzz_support.hpp"
#include "store/folder_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vq;
  static const std::filesystem::path root = fuzz::scratch() / "store";
  static const store::FolderCertStore user(root, false);
  // The passwords of the seeds: the empty one and a non-ASCII one.
  const auto in = fuzz::split(data, size, 2);
  auto installed = user.store_import_pfx(in.rest, in.choice == 0 ? "" : "contraseña 1");
  if (installed) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  } else {
    (void)installed.error().display();
  }
  return 0;
}
