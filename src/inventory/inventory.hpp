// The certificate list of this PC: every certificate with a private key of
// the current-user and local-machine stores, parsed, with the days left
// before expiry, the user's metadata and the last notification-service check,
// ordered by expiry (soonest first, unreadable certificates last).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "db/cert_meta.hpp"
#include "db/db.hpp"
#include "db/dehu_status.hpp"
#include "inventory/error.hpp"
#include "store/store.hpp"
#include "util/json.hpp"
#include "x509/certificate.hpp"

namespace vq::inventory {

struct CertRow {
  std::string fingerprint;
  std::string display_name;
  std::string der_base64;  // "" for a row that exists only in the vault
  bool has_private_key = false;
  bool active = true;
  store::CertSource source = store::CertSource::WindowsUser;
  bool writable = false;
  std::optional<x509::CertInfo> info;     // none when parsing failed
  std::optional<std::int64_t> days_left;  // none when info is none
  std::optional<std::string> parse_error;
  std::optional<db::CertMeta> meta;
  bool on_this_machine = false;
  bool in_vault = false;
  std::optional<db::DehuStatus> dehu;
};

// Working maps of one build, keyed by the exact fingerprint text.
using MetaMap = std::unordered_map<std::string, db::CertMeta>;
using StatusMap = std::unordered_map<std::string, db::DehuStatus>;

inline constexpr std::string_view kParseErrorPrefix = "no se ha podido leer el certificado: ";

// Whole UTC calendar days from now to the expiry: floor(not_after / 86400) -
// floor(now / 86400).
std::int64_t cert_days_left(std::int64_t not_after_ts, std::int64_t now);

// One store entry as a row, or none when it has no private key. The metadata
// of its fingerprint is moved out of the map (so only the first row of a
// fingerprint receives it).
std::optional<CertRow> cert_row_from_store(store::StoreCert entry, std::int64_t now, MetaMap& meta);

// The sort key: info's not_after_ts, or the largest value without info.
std::int64_t cert_row_sort_key(const CertRow& row);
// a goes before b exactly when a has info and its expiry is before b's key.
bool cert_row_order(const CertRow& a, const CertRow& b);
// Stable: rows with equal keys keep their order.
void cert_rows_sort(std::vector<CertRow>& rows);

// Moves each status into the first row (in row order) of its fingerprint.
void cert_rows_attach_status(std::vector<CertRow>& rows, StatusMap& statuses);

// The whole build from what was read: store entries in listing order, every
// metadata row and every stored status.
std::vector<CertRow> inventory_build(std::vector<store::StoreCert> entries, std::vector<db::CertMeta> meta,
                                     std::vector<db::DehuStatus> statuses, std::int64_t now);

// This PC's certificates as rows in the stores' listing order, without
// metadata or statuses (the list with a vault puts both in after its passes).
std::expected<std::vector<CertRow>, InventoryError> store_rows(const store::StoreBackends& backends);

// The certificate list without a vault: metadata, then the stores, then the
// statuses; the first failure is the result and no partial list is returned.
// The database is locked only inside each read.
std::expected<std::vector<CertRow>, InventoryError> certificate_inventory(db::Db& db,
                                                                          const store::StoreBackends& backends);
std::expected<std::vector<CertRow>, InventoryError> certificate_inventory(db::Db& db);

}  // namespace vq::inventory
