/*
 * Installs an update by unpacking it beside the folder in use and then swapping the two with
 * renames. install_package checks the folder, clears leftovers, extracts into the staged folder,
 * syncs it, moves the current folder to the backup name and the staged one into its place. Each
 * stage leaves a state that recover_install_folder can recognise at a later start from which
 * folders exist and carry the marker. The folder in use is not touched until the new one is
 * complete, and deletions are limited to marked folders and the staged folder made by the same
 * call.
 */
#include "updater/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "util/text.hpp"

namespace vq::updater {

namespace fs = std::filesystem;

namespace {

// For /opt/app the folders are /opt/app.nueva and /opt/app.anterior. Recovery finds them by these
// names, so changing a suffix would strand what an earlier version left.
constexpr std::string_view kStagedSuffix = ".nueva";
constexpr std::string_view kBackupSuffix = ".anterior";

UpdateError package_error(std::string detail) { return {UpdateErrorKind::Package, std::move(detail)}; }
UpdateError install_error(std::string detail) { return {UpdateErrorKind::Install, std::move(detail)}; }

std::string errno_text(int error) { return util::errno_message(error); }

// With these deleters every early return in extract_package releases the archive handles.
struct ReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "error desconocido";
}

// The entry's path made relative and clean ("./a//b" -> "a/b"); empty for
// the package's own top folder; an error for an absolute path or "..".
std::expected<std::string, UpdateError> clean_entry_path(std::string_view path) {
  if (path.starts_with('/')) return std::unexpected(package_error("ruta absoluta en el paquete: " + std::string(path)));
  std::string out;
  std::string_view rest = path;
  // "./a//b" is split into ".", "a", "" and "b"; the first and third are dropped and the others
  // joined. ".." is refused and not resolved, so "a/../b" is an error although it would stay
  // inside.
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") return std::unexpected(package_error("ruta con «..» en el paquete: " + std::string(path)));
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// A symbolic link stays inside the package when it is relative and never
// climbs: then it names something in its own folder or below, whatever
// other links it passes through (they obey the same rule).
bool link_target_stays_inside(std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  std::string_view rest = target;
  while (true) {
    const auto slash = rest.find('/');
    // Compares whole parts: "..data/x" is accepted, "../x" and "a/../b" are not.
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// Neither the folder nor the marker may be a symbolic link. Since this check permits deletion and
// renaming, a link that leads to a marked folder elsewhere does not pass.
bool is_marked_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  return fs::is_regular_file(fs::symlink_status(folder / std::string(kInstallMarker), ec));
}

// A link whose target is missing still counts as existing, because it occupies the name all the
// same.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Removes a folder an earlier update left; only a folder that carries the
// marker is touched.
std::expected<void, UpdateError> remove_leftover(const fs::path& folder) {
  if (!exists_no_follow(folder)) return {};
  if (!is_marked_folder(folder)) {
    return std::unexpected(install_error("ya existe " + folder.string() + " y no es una carpeta de Velmoranquist"));
  }
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) return std::unexpected(install_error("no se puede borrar " + folder.string() + ": " + ec.message()));
  return {};
}

// Makes earlier writes durable as far as the system allows; failures are ignored. syncfs covers
// the contents of all new files at once, while fsync on a folder covers its entries, which is what
// a rename changes.
void sync_folder(const fs::path& folder, bool whole_filesystem) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (whole_filesystem) {
    (void)::syncfs(fd);
  } else {
    (void)::fsync(fd);
  }
  ::close(fd);
}

}  // namespace

fs::path staged_folder(const fs::path& install_dir) {
  return install_dir.parent_path() / (install_dir.filename().string() + std::string(kStagedSuffix));
}

fs::path backup_folder(const fs::path& install_dir) {
  return install_dir.parent_path() / (install_dir.filename().string() + std::string(kBackupSuffix));
}

// A missing folder is an Install error, while one without the marker or without write access is
// ReadOnlyInstall, whose text sends the user to the package manager. The path should already be
// canonical, since the parent is taken from its text.
std::expected<void, UpdateError> check_install_folder(const fs::path& install_dir) {
  const UpdateError read_only{UpdateErrorKind::ReadOnlyInstall, install_dir.string()};
  std::error_code ec;
  if (!fs::is_directory(install_dir, ec)) {
    return std::unexpected(install_error("no se encuentra la carpeta de instalación " + install_dir.string()));
  }
  if (!is_marked_folder(install_dir)) return std::unexpected(read_only);
  const fs::path parent = install_dir.parent_path();
  // The root folder is its own parent and a bare name has an empty one; neither leaves a place for
  // the sibling folders.
  if (parent.empty() || parent == install_dir) return std::unexpected(read_only);
  // With the effective identity: a read-only file system, a folder of
  // another owner and a thread's file-system identity all count.
  if (::faccessat(AT_FDCWD, install_dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0 ||
      ::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(read_only);
  }
  return {};
}

// The target must exist and the caller removes it after an error, since whatever was written by
// then stays there. Entries are checked and written one at a time, in package order.
std::expected<void, UpdateError> extract_package(std::span<const std::uint8_t> tar_gz, const fs::path& target,
                                                 const PackageLimits& limits) {
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  std::unique_ptr<archive, WriteFree> out(archive_write_disk_new());
  if (!in || !out) return std::unexpected(install_error("sin memoria"));
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  // Second line of defence behind the checks below: never write through a
  // link on disk, never a path with "..".
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(in.get(), tar_gz.data(), tar_gz.size()) != ARCHIVE_OK) {
    return std::unexpected(package_error("no es un archivo .tar.gz: " + archive_text(in.get())));
  }

  std::set<std::string> files;  // regular files written so far, for hard links
  std::uint64_t entries = 0, total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(in.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity, with warnings at -20 and failures at -25 and below,
    // so this lets warnings pass and stops at failures. The other comparisons with ARCHIVE_WARN
    // work the same way.
    if (r < ARCHIVE_WARN) return std::unexpected(package_error("no es un archivo .tar.gz: " + archive_text(in.get())));
    // Asked after the first header, when the filters have been detected. Without it a plain tar
    // would be read too, since libarchive also accepts uncompressed input.
    if (archive_filter_code(in.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return std::unexpected(package_error("el archivo no está comprimido con gzip"));
    }
    // Counts every entry, including links and the top folder, so a package of many empty files is
    // bounded as well.
    if (++entries > limits.max_entries) return std::unexpected(package_error("tiene demasiadas entradas"));

    const char* raw_path = archive_entry_pathname(entry);
    if (!raw_path) return std::unexpected(package_error("una entrada no tiene nombre"));
    auto rel = clean_entry_path(raw_path);
    if (!rel) return std::unexpected(rel.error());

    const char* hardlink = archive_entry_hardlink(entry);
    const mode_t type = archive_entry_filetype(entry);
    if (hardlink) {
      auto link_rel = clean_entry_path(hardlink);
      if (!link_rel) return std::unexpected(link_rel.error());
      // The target must be a regular file that this call has already written, so a hard link
      // cannot reach a file from outside the package. A link to another hard link's name is
      // refused too, because those names are not added to the set.
      if (!files.contains(*link_rel)) {
        return std::unexpected(
            package_error("enlace que no apunta a un archivo del paquete: " + *rel + " -> " + hardlink));
      }
      // libarchive resolves a hard link from the working directory, so it needs the full path.
      // Symbolic links stay as they are, being relative to their own folder.
      archive_entry_set_hardlink(entry, (target / *link_rel).c_str());
    } else if (type == AE_IFLNK) {
      const char* to = archive_entry_symlink(entry);
      if (!to || !link_target_stays_inside(to)) {
        return std::unexpected(
            package_error("enlace que sale del paquete: " + *rel + " -> " + std::string(to ? to : "")));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(package_error("tipo de entrada no admitido: " + std::string(raw_path)));
    }
    if (rel->empty()) {
      if (type == AE_IFDIR && !hardlink) continue;  // the package's own top folder
      return std::unexpected(package_error("una entrada no tiene nombre"));
    }

    if (!hardlink && type == AE_IFREG) {
      const la_int64_t size = archive_entry_size(entry);
      // total does not exceed the limit here, so the subtraction cannot wrap, whereas adding size
      // to total could. With a limit of 100 and 90 already written, a size of 10 passes and 11 is
      // refused before anything is created.
      if (size < 0 || static_cast<std::uint64_t>(size) > limits.max_total_bytes - total) {
        return std::unexpected(package_error("es demasiado grande al descomprimirlo"));
      }
    }
    const mode_t mode = archive_entry_perm(entry);
    // Modes are reduced to two: 0700 becomes 0755 and 0640 becomes 0644. Set-user-ID bits are
    // dropped, and folders stay writable by their owner so that they can be filled and later
    // removed.
    archive_entry_set_perm(entry, (type == AE_IFDIR || (mode & 0111) != 0) ? 0755 : 0644);
    archive_entry_set_pathname(entry, (target / *rel).c_str());

    if (archive_write_header(out.get(), entry) < ARCHIVE_WARN) {
      return std::unexpected(install_error("no se puede escribir " + *rel + ": " + archive_text(out.get())));
    }
    if (!hardlink && type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int rb = archive_read_data_block(in.get(), &block, &size, &offset);
        if (rb == ARCHIVE_EOF) break;
        if (rb < ARCHIVE_WARN) {
          return std::unexpected(package_error("no se puede leer " + *rel + ": " + archive_text(in.get())));
        }
        // The bytes really read are counted as well as the declared size, and they are checked
        // before they are written.
        total += size;
        if (total > limits.max_total_bytes)
          return std::unexpected(package_error("es demasiado grande al descomprimirlo"));
        if (archive_write_data_block(out.get(), block, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(install_error("no se puede escribir " + *rel + ": " + archive_text(out.get())));
        }
      }
      files.insert(*rel);
    }
    if (archive_write_finish_entry(out.get()) < ARCHIVE_WARN) {
      return std::unexpected(install_error("no se puede escribir " + *rel + ": " + archive_text(out.get())));
    }
  }
  // Closed explicitly because libarchive sets the final folder attributes here, and an error
  // during the later automatic release would go unseen.
  if (archive_write_close(out.get()) < ARCHIVE_WARN) {
    return std::unexpected(install_error("no se puede terminar de escribir: " + archive_text(out.get())));
  }
  return {};
}

std::expected<void, UpdateError> install_package(const fs::path& install_dir, std::span<const std::uint8_t> tar_gz,
                                                 std::string_view program, const InstallHooks& hooks,
                                                 const PackageLimits& limits) {
  std::error_code ec;
  // Resolves links, so that the renames move the real folder and not a link to it, and the
  // siblings are created next to that folder.
  const fs::path dir = fs::canonical(install_dir, ec);
  if (ec) return std::unexpected(install_error("no se encuentra la carpeta de instalación " + install_dir.string()));
  if (auto ok = check_install_folder(dir); !ok) return ok;
  const fs::path staged = staged_folder(dir), backup = backup_folder(dir);
  // Both names must be free: the staged folder is created new, and a folder cannot be renamed over
  // one that is not empty.
  if (auto ok = remove_leftover(staged); !ok) return ok;
  if (auto ok = remove_leftover(backup); !ok) return ok;

  // create_directory returns false without an error when the name exists, so both results are
  // tested; a folder made by someone else in the meantime is not used.
  if (!fs::create_directory(staged, ec) || ec) {
    return std::unexpected(install_error("no se puede crear " + staged.string() + ": " + ec.message()));
  }
  // Marked from the start, so that a later start may remove it, and marked
  // whether the package carries the marker or not.
  if (!std::ofstream(staged / std::string(kInstallMarker))) {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    return std::unexpected(install_error("no se puede escribir en " + staged.string()));
  }
  // For failures while the folder in use is in its place: it drops the staged folder and leaves
  // the installation as it was.
  auto fail = [&](UpdateError e) -> std::expected<void, UpdateError> {
    std::error_code ignored;
    fs::remove_all(staged, ignored);
    return std::unexpected(std::move(e));
  };
  if (auto ok = extract_package(tar_gz, staged, limits); !ok) return fail(ok.error());

  struct stat st {};
  const fs::path exe = staged / std::string(program);
  // lstat does not follow links, so the program must itself be a regular file that its owner may
  // execute. Checked before the swap, since a folder without it could not start.
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail(package_error("no contiene el programa " + std::string(program)));
  }
  // Must come before the renames; otherwise a power cut could leave the new folder in place with
  // files whose contents had not reached the disk.
  sync_folder(staged, true);

  // From here until the second rename no folder has the install name. This is the gap that
  // recover_install_folder repairs.
  if (::rename(dir.c_str(), backup.c_str()) != 0) {
    const int error = errno;
    return fail(install_error("no se puede apartar " + dir.string() + ": " + errno_text(error)));
  }
  // Returns without fail, so the staged and backup folders remain just as a real interruption
  // would leave them.
  if (hooks.between_renames && !hooks.between_renames()) {
    return std::unexpected(install_error("interrumpida entre los dos cambios de nombre"));
  }
  if (::rename(staged.c_str(), dir.c_str()) != 0) {
    const int error = errno;
    // Put the folder in use back before anything else.
    (void)::rename(backup.c_str(), dir.c_str());
    return fail(install_error("no se puede poner la versión nueva en " + dir.string() + ": " + errno_text(error)));
  }
  // Makes the two renames durable. The backup folder is kept here and is removed by a later
  // recovery or by the next installation.
  sync_folder(dir.parent_path(), false);
  return {};
}

// Takes the folder the program was started from, which may be the backup itself if the swap was
// cut short. It goes by the names and markers on disk, with no record of the interrupted
// installation.
SwapRecovery recover_install_folder(const fs::path& program_folder) {
  const fs::path folder = program_folder.lexically_normal();
  const std::string name = folder.filename().string();
  fs::path dir = folder;
  // "app.anterior" has 12 characters and the suffix 9, so the first 3 give "app". A folder named
  // exactly like the suffix is not taken for a backup, as no name would be left.
  const bool from_backup = name.size() > kBackupSuffix.size() && name.ends_with(kBackupSuffix);
  if (from_backup) dir = folder.parent_path() / name.substr(0, name.size() - kBackupSuffix.size());
  const fs::path staged = staged_folder(dir), backup = backup_folder(dir);
  std::error_code ec;

  if (!exists_no_follow(dir)) {
    // Cut short between the two renames: the folder that was in use is
    // complete, the new one may not have reached the disk whole.
    if (!is_marked_folder(backup)) return SwapRecovery::Nothing;
    // The staged folder is removed after this rename has succeeded. If it fails, both folders stay
    // as they are for another attempt.
    if (::rename(backup.c_str(), dir.c_str()) != 0) return SwapRecovery::Nothing;
    sync_folder(dir.parent_path(), false);
    if (is_marked_folder(staged)) fs::remove_all(staged, ec);
    return SwapRecovery::RolledBack;
  }
  // Started by hand from the old folder while the new one is in place: that
  // is the one to keep running from, so nothing is removed.
  if (from_backup) return SwapRecovery::Nothing;
  bool cleaned = false;
  // The install folder is in place, so a marked sibling is either an unfinished extraction or the
  // previous version; unmarked ones are left alone.
  for (const fs::path& leftover : {staged, backup}) {
    if (is_marked_folder(leftover)) {
      fs::remove_all(leftover, ec);
      cleaned = true;
    }
  }
  return cleaned ? SwapRecovery::Cleaned : SwapRecovery::Nothing;
}

}  // namespace vq::updater
