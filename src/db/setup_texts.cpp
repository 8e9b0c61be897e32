// The texts of the local store's start: why it cannot be opened, and the
// notice after a damaged store was set aside, with what the copy still tells.
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "db/setup.hpp"
#include "util/text.hpp"

namespace vq::db {

namespace {

// The causes that get their own sentence in store_unusable_text. Other has none: it falls through
// to the general text after the switch.
enum class FolderFault { Full, ReadOnly, CannotOpen, Busy, Io, Other };

// Sorts an error by its errno first and by SQLite's code only when the errno settles nothing. A
// full disk (ENOSPC, or EDQUOT for a used-up quota) is therefore Full whatever else the error
// carries.
FolderFault folder_fault_of(const DbError& error) {
  const int err = error.system_errno();
  if (err == ENOSPC || err == EDQUOT) return FolderFault::Full;
  if (err == EROFS || err == EACCES || err == EPERM) return FolderFault::ReadOnly;
  // An error of the data folder with some other errno, such as ENOENT or ENOTDIR, means that the
  // folder cannot be opened. With errno 0 there is no cause to name, so the error's own text has
  // to serve.
  if (error.is_data_dir()) return err == 0 ? FolderFault::Other : FolderFault::CannotOpen;
  const SqliteError* s = error.source();
  if (!s) return FolderFault::Other;
  // SQLite's extended codes keep the primary code in the low byte: SQLITE_IOERR_WRITE is 778, and
  // 778 & 0xff gives 10, SQLITE_IOERR. Without the mask the extended codes would all end in Other.
  switch (s->code & 0xff) {
    case SQLITE_FULL:
      return FolderFault::Full;
    case SQLITE_READONLY:
      return FolderFault::ReadOnly;
    case SQLITE_CANTOPEN:
      return FolderFault::CannotOpen;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return FolderFault::Busy;
    case SQLITE_IOERR:
      return FolderFault::Io;
    default:
      return FolderFault::Other;
  }
}

// An errno of 0 gives an empty string, so the sentences below read on without an empty pair of
// parentheses.
std::string system_detail(int err) { return err > 0 ? " (" + util::errno_message(err) + ")" : ""; }

// Why the folder refuses writes, 0 when it does not: SQLite tries a store it
// cannot open for writing again read-only, and the error it ends with is
// that second try's (no log there), not the refusal.
int folder_write_refusal(const std::filesystem::path& data_dir) {
  // errno means something only after access has failed, and must be read before any other call can
  // change it.
  if (::access(data_dir.c_str(), W_OK) == 0) return 0;
  const int err = errno;
  // Other failures, such as ENOENT for a missing folder, count as no refusal: the caller then
  // keeps the fault it found in the error itself.
  return err == EROFS || err == EACCES || err == EPERM ? err : 0;
}

}  // namespace

std::string store_unusable_text(const std::filesystem::path& data_dir, const DbError& error) {
  const std::string folder = util::utf8_lossy(data_dir.string());
  const std::string start = "Velmoranquist no puede abrirse: ";
  FolderFault fault = folder_fault_of(error);
  int err = error.system_errno();
  // Full and Busy keep their own advice even in a folder that refuses writes. The other faults
  // give way to a refusal: a SQLITE_CANTOPEN in a folder where access says EACCES is told as
  // ReadOnly, with the message of EACCES.
  if (fault != FolderFault::Full && fault != FolderFault::Busy) {
    if (const int refusal = folder_write_refusal(data_dir); refusal != 0) {
      fault = FolderFault::ReadOnly;
      // The detail in parentheses must belong to the fault now told, so the refusal's errno takes
      // the place of the error's.
      err = refusal;
    }
  }
  switch (fault) {
    case FolderFault::Full:
      return start + "la carpeta de datos " + folder + " está llena: libera espacio y vuelve a abrir el programa.";
    case FolderFault::ReadOnly:
      return start + "en la carpeta de datos " + folder + " no se puede escribir" + system_detail(err) +
             ": pide permiso de escritura en ella (o quita la protección contra escritura del disco) y vuelve a "
             "abrir el programa.";
    case FolderFault::CannotOpen:
      return start + "no se puede abrir la carpeta de datos " + folder + system_detail(err) +
             ": comprueba que existe, que es una carpeta y que es tuya, y vuelve a abrir el programa.";
    case FolderFault::Busy:
      return start + "otro programa tiene bloqueados los datos de la carpeta " + folder +
             ": ciérralo y vuelve a abrir el programa.";
    case FolderFault::Io:
      return start + "no se puede leer o escribir en la carpeta de datos " + folder + system_detail(err) +
             ": comprueba el disco y vuelve a abrir el programa.";
    case FolderFault::Other:
      break;
  }
  // A text of the program's own (a store of a newer version, a copy that
  // cannot be set aside) says what it is; SQLite's English never does.
  const SqliteError* s = error.source();
  // A SQLite error that is not damage is told by its number alone, so code 1 reads "(error 1)".
  // Errors without a SQLite code, and damage, use display().
  const std::string what = s && s->code != 0 && !is_store_damage(error)
                               ? "los datos de este equipo no se pueden usar (error " + std::to_string(s->code) + ")"
                               : error.display();
  return "Velmoranquist no puede abrirse con la carpeta de datos " + folder + ": " + what + ".";
}

// The three questions are independent: one that fails, for instance on a missing table or a
// malformed page, leaves its own field nullopt and the next is still asked. If the copy cannot be
// opened at all, the three fields stay nullopt.
SetAsideContents read_set_aside_copy(const std::filesystem::path& copy) {
  SetAsideContents out;
  sqlite3* raw = nullptr;
  // Read only, and without taking it for damaged: the copy stays as it was.
  const std::string uri = "file:" + copy.string() + "?mode=ro";
  // SQLITE_OPEN_URI is what makes SQLite read the name as a URI; without it "file:" and "?mode=ro"
  // would be part of a file name.
  if (sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails, and it must still be closed.
    // Closing a null one does nothing.
    sqlite3_close_v2(raw);
    return out;
  }
  Connection conn(raw);
  // A checkpoint at close would move the log's pages into the main file, and the copy would no
  // longer be as it was set aside.
  conn.set_checkpoint_on_close(false);
  // Comparing NULL with '' gives NULL in SQL, not true, so a row whose alias and notes are both
  // NULL or empty is left out.
  auto own = conn.query_rows("SELECT fingerprint FROM cert_meta WHERE alias <> '' OR notes <> ''", {},
                             [](const Row& r) { return r.get<std::string>(0); });
  if (own) out.own_texts = std::move(*own);
  if (auto opened = conn.query_int64("SELECT count(*) FROM dehu_accesos"); opened) out.opened = *opened;
  // The result has three layers: whether the query ran, whether the settings row exists, and
  // whether the JSON holds a sync_folder that is not null.
  auto folder = conn.query_optional("SELECT json_extract(value, '$.sync_folder') FROM settings WHERE key = 'settings'",
                                    {}, [](const Row& r) { return r.get<std::optional<std::string>>(0); });
  // Only a failed query leaves vault_folder nullopt. A missing row or a null value becomes an
  // empty path, which says that no folder was set.
  if (folder) out.vault_folder = std::filesystem::path(*folder && **folder ? ***folder : std::string());
  return out;
}

// Three losses are named whatever the counts say, so the list is never empty. The two counted ones
// follow one rule: unknown is told without a number, zero is left out, and a positive count is
// given in the singular or plural.
std::string store_renewed_text(const std::filesystem::path& copy, const OnlyHereLost& lost) {
  std::vector<std::string> items = {
      "sus ajustes", "los informes de error pendientes de envío",
      "los cambios de los metadatos guardados mientras la carpeta compartida no estaba abierta o no se podía "
      "alcanzar"};
  if (!lost.own_texts) {
    items.emplace_back("los alias y notas de los certificados que no están en la bóveda");
  } else if (*lost.own_texts > 0) {
    items.push_back(
        "los alias y notas de " + std::to_string(*lost.own_texts) +
        (*lost.own_texts == 1 ? " certificado que no está en la bóveda" : " certificados que no están en la bóveda"));
  }
  if (!lost.opened) {
    items.emplace_back("el registro de las notificaciones de DEHú abiertas desde este equipo");
  } else if (*lost.opened > 0) {
    items.push_back(*lost.opened == 1 ? std::string("el registro de la notificación de DEHú abierta desde este equipo")
                                      : "el registro de las " + std::to_string(*lost.opened) +
                                            " notificaciones de DEHú abiertas desde este equipo");
  }
  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Joins as Spanish does: with four items the separators are ", ", ", " and " y ", the last one
    // where i + 1 reaches the size.
    if (i > 0) list += i + 1 == items.size() ? " y " : ", ";
    list += items[i];
  }
  return "Los datos propios de este equipo estaban dañados y no se podían leer. Se han apartado, sin borrar nada, en " +
         util::utf8_lossy(copy.string()) +
         ", y se ha empezado con datos nuevos. Lo que la oficina guarda en la carpeta compartida (los metadatos de "
         "los certificados de la bóveda, los clientes, las marcas de archivo y de descarga, el certificado de la "
         "agencia y el perfil de la organización) vuelve con la próxima sincronización, en cuanto se abra de nuevo la "
         "carpeta compartida en «Sincronización». Lo que solo guardaba este equipo se ha perdido: " +
         list + ".";
}

}  // namespace vq::db
