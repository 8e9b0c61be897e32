// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace vq::test {

// A fresh folder, removed with its content at the end of the scope. By default
// it lies in the test scratch area under the build folder, which may sit in a
// home folder no other user can enter (mode 0700); a folder for steps that run
// as another user lies under /tmp with mode 0755 instead.
class TempDir {
 public:
  enum class Reach { ThisUser, AnyUser };
  explicit TempDir(Reach reach = Reach::ThisUser);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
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

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);

// The folder of the committed test sources (tests/).
std::filesystem::path source_dir();

}  // namespace vq::test
