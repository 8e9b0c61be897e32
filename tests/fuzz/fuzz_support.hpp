// Helpers of the fuzz targets: the input as text, a selector byte, a fixed
// key that the generated seeds are sealed with, and a scratch folder that
// lives as long as the fuzzing process.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "util/bytes.hpp"
#include "vault/envelope.hpp"

// Leaks are looked for after every input (libFuzzer's own check), not at
// exit: what stays allocated then is the state of the OpenSSL providers,
// which stay loaded for the life of the process (x509::openssl_load_providers)
// and are not all released by the library's own clean-up.
extern "C" const char* __asan_default_options() { return "leak_check_at_exit=0"; }

namespace vq::fuzz {

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The first byte chooses what the rest is given to.
struct Split {
  unsigned choice = 0;
  std::span<const std::uint8_t> rest;
  std::string_view text() const { return {reinterpret_cast<const char*>(rest.data()), rest.size()}; }
};
inline Split split(const std::uint8_t* data, std::size_t size, unsigned choices) {
  if (size == 0) return {0, {}};
  return {data[0] % choices, {data + 1, size - 1}};
}

// The key of every sealed seed (vault entries, shared files, transfer files).
inline const vault::VaultKey& fixed_key() {
  static const vault::VaultKey key = [] {
    std::uint8_t bytes[vault::VaultKey::kSize];
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
    return vault::VaultKey(std::span<const std::uint8_t, vault::VaultKey::kSize>(bytes));
  }();
  return key;
}

// A fresh folder under $VQ_FUZZ_SCRATCH (the scripts' folder, which they
// remove: a fuzzer that stops on a finding skips the removal at exit), else
// in memory (/dev/shm: the vault's writes flush every file), else in the
// temporary folder. The home and data folders point into it, so that
// nothing a target does reaches the user's own folders.
inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::error_code ec;
    std::filesystem::path base;
    if (const char* given = std::getenv("VQ_FUZZ_SCRATCH")) {
      base = given;
      std::filesystem::create_directories(base, ec);
    } else if (std::filesystem::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    } else {
      base = std::filesystem::temp_directory_path();
    }
    std::string tmpl = (base / "vq-fuzz-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::path p(tmpl);
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (p / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (p / "state").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (p / "system").c_str(), 1);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(scratch(), ec);
    });
    return p;
  }();
  return dir;
}

// The folder named by VQ_FUZZ_WRITE_SEEDS, when the target is asked to write
// its generated seeds there (tests/fuzz/make-seeds) instead of fuzzing.
inline const char* seed_folder() { return std::getenv("VQ_FUZZ_WRITE_SEEDS"); }

inline void write_seed(const std::filesystem::path& dir, const std::string& name, std::string_view bytes) {
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen((dir / name).c_str(), "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0) std::abort();
}

}  // namespace vq::fuzz
