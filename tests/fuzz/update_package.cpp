// The update package's unpacking: any bytes are unpacked or refused with an
// UpdateError, never a crash, and whatever the entries say, nothing is
// written outside the target folder and what is inside it is only folders,
// files of mode 0644 or 0755 within the size limit, and links that stay in
// the package.
//
// The first byte chooses: 0 the rest is the .tar.gz as it is; otherwise the
// rest is a tar archive, compressed here, so that the fuzzer works on the
// entries rather than on the compressed stream.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/install.hpp"

namespace {

using namespace vq;
namespace fs = std::filesystem;

constexpr std::string_view kOutsideText = "fuera";

std::vector<std::uint8_t> gzip(std::span<const std::uint8_t> plain) {
  std::vector<std::uint8_t> out(plain.size() + plain.size() / 8 + 65536);
  std::size_t used = 0;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), &archive_write_free);
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(), &archive_entry_free);
  archive_write_add_filter_gzip(a.get());
  archive_write_set_format_raw(a.get());
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_memory(a.get(), out.data(), out.size(), &used) != ARCHIVE_OK) std::abort();
  archive_entry_set_pathname(e.get(), "paquete.tar");
  archive_entry_set_filetype(e.get(), AE_IFREG);
  archive_entry_set_size(e.get(), static_cast<la_int64_t>(plain.size()));
  if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) std::abort();
  if (archive_write_data(a.get(), plain.data(), plain.size()) != static_cast<la_ssize_t>(plain.size())) std::abort();
  if (archive_write_close(a.get()) != ARCHIVE_OK) std::abort();
  out.resize(used);
  return out;
}

bool stays_inside(const std::string& link) {
  if (link.empty() || link.front() == '/') return false;
  for (const auto& part : fs::path(link))
    if (part == "..") return false;
  return true;
}

void check_tree(const fs::path& target, const updater::PackageLimits& limits) {
  std::uint64_t bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) std::abort();
    const mode_t mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
      if (mode != 0644 && mode != 0755) std::abort();
      bytes += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      if (!stays_inside(fs::read_symlink(it->path()).string())) std::abort();
    } else if (!S_ISDIR(st.st_mode)) {
      std::abort();
    }
  }
  if (ec || bytes > limits.max_total_bytes) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = fuzz::split(data, size, 2);
  const std::vector<std::uint8_t> package =
      in.choice == 0 ? std::vector<std::uint8_t>(in.rest.begin(), in.rest.end()) : gzip(in.rest);

  // The package's folder beside a file it must never reach.
  const fs::path run = fuzz::scratch() / "run";
  const fs::path target = run / "paquete";
  std::error_code ec;
  fs::remove_all(run, ec);
  fs::create_directories(target);
  fuzz::write_seed(run, "fuera", kOutsideText);

  const updater::PackageLimits limits{1 << 20, 64};
  (void)updater::extract_package(package, target, limits);

  check_tree(target, limits);
  std::size_t beside = 0;
  for (const auto& entry : fs::directory_iterator(run)) {
    (void)entry;
    ++beside;
  }
  struct stat st {};
  if (beside != 2 || ::lstat((run / "fuera").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) != kOutsideText.size()) {
    std::abort();
  }
  return 0;
}
