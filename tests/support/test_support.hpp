// Helpers shared by the test programs and the benchmarks: scratch folders,
// child processes, whole files. The fixtures of the tests build on these, in
// one ladder (each rung in its own header):
//
//   scratch_home.hpp   a scratch home: the user folders and the credential store
//   db_fixture.hpp     a migrated database in a scratch folder
//   cert_maker.hpp     the one maker of test certificates (the openssl tool)
//   store_fixture.hpp  the folder stores with certificates in them
//   vault_fixture.hpp  a vault folder, opened
//   office_fixture.hpp an office: PCs sharing one vault folder
//
// and the command tests call commands through command_call.hpp: by name,
// through the real dispatcher, waiting for the one reply.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vq::test {

// A fresh folder, removed with its content at the end of the scope. By default
// it lies in the test scratch area (the scratch HOME of a test run, else the
// system's temporary folder), which may sit in a home folder no other user can
// enter (mode 0700); a folder for steps that run as another user lies under
// /tmp with mode 0755 instead.
class TempDir {
 public:
  enum class Reach { ThisUser, AnyUser };
  explicit TempDir(Reach reach = Reach::ThisUser);
  // A fresh folder under `base` (created when missing).
  explicit TempDir(const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  void make_under(const std::filesystem::path& base);
  std::filesystem::path path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Runs a program (no shell) with the given arguments, feeding `input` on its
// standard input.
CommandResult run_command(const std::vector<std::string>& argv, const std::string& input = "");

// Runs fn in a child process; as root the child first becomes "nobody" so
// that folder permissions apply. Returns fn's exit code.
// Runs fn in a child process; as root the child first becomes "nobody" so
// that folder permissions apply. The step keeps its files in `folder`, a
// TempDir(TempDir::Reach::AnyUser): the child exits with 98 when it cannot
// enter it, as every step would fail alike there. Returns fn's exit code.
int run_as_unprivileged(const std::filesystem::path& folder, const std::function<int()>& fn);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The folder of the committed test sources (tests/).
std::filesystem::path source_dir();

}  // namespace vq::test
