// Opening or showing a saved document: dehu_doc_open by holder and envío,
// dehu_file_open by path. Opening a saved file never runs a program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/call.hpp"
#include "commands/dehu_texts.hpp"

namespace vq::db {
class Db;
}

namespace vq::commands {

// ------------------------------------------------------------ opening files

// The desktop's file opener: a file with its default application, a file
// shown selected in its folder. The error is the text the user sees. The
// application may register its own (the test harness records the calls);
// otherwise the platform's.
struct FileOpener {
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> open;
  std::function<std::expected<void, std::string>(const std::filesystem::path&)> reveal;
};
FileOpener platform_file_opener();
std::shared_ptr<const FileOpener> file_opener(const CommandCall& call);

// Why a file must not be opened with its default application: it carries an
// execute bit, it is a desktop launcher, or its content is a program or a
// script. None when it may be opened. Showing it in its folder is never
// refused by this.
std::optional<std::string> open_refusal(const std::filesystem::path& path);

// Opens (or reveals) the path through the opener after the refusal check.
std::expected<void, std::string> saved_file_open(const FileOpener& opener, const std::filesystem::path& path,
                                                 bool reveal);

// Whether dehu_file_open may touch the path: what the program saved itself,
// that is, a recorded delivered document, a file beside one inside the
// documents folder (its annexes and receipt), or one of the recorded
// documents and receipts of opened envíos. The documents folder of the
// settings opens nothing by itself.
std::expected<bool, std::string> file_open_allowed(db::Db& db, const std::string& path);

// "dehu_doc_open" {fingerprint, identificador, reveal}.
void dehu_doc_open_command(CommandCall&& call);
// "dehu_file_open" {path, reveal}.
void dehu_file_open_command(CommandCall&& call);

}  // namespace vq::commands
