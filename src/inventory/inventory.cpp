/*
 * Turns the certificates of this PC's stores into rows, joins them by fingerprint with the stored
 * metadata and statuses, and sorts them by expiry. Rows take their metadata while they are built,
 * in listing order; statuses are attached after the sort, so a repeated fingerprint gives its
 * status to its first row in sorted order. Both joins empty the maps as they go. Parsing goes
 * through a cache shared by the whole process, and a listing ends with its sweep.
 */
#include "inventory/inventory.hpp"

#include <algorithm>
#include <limits>

#include "inventory/parse_cache.hpp"
#include "util/bytes.hpp"
#include "util/clock.hpp"
#include "util/datetime.hpp"

namespace vq::inventory {

namespace {

// Rows keyed by their fingerprint; of two rows with one fingerprint the first
// is kept.
template <class Map, class Row>
Map by_fingerprint(std::vector<Row> rows) {
  Map map;
  map.reserve(rows.size());
  for (auto& r : rows) {
    // The key is a copy because the row keeps its own fingerprint, which a move would take from
    // it.
    std::string key = r.fingerprint;
    map.emplace(std::move(key), std::move(r));
  }
  return map;
}

std::vector<CertRow> rows_from_entries(std::vector<store::StoreCert> entries, std::int64_t now, MetaMap& meta) {
  std::vector<CertRow> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    if (auto row = cert_row_from_store(std::move(e), now, meta)) rows.push_back(std::move(*row));
  }
  // Only after the last entry: the sweep drops each cached certificate this listing has not asked
  // for, so an earlier one would discard those still to come and they would be decoded again.
  parsed_certificates_sweep();
  return rows;
}

}  // namespace

std::int64_t cert_days_left(std::int64_t not_after_ts, std::int64_t now) {
  // Calendar days, not spans of 24 hours: an expiry at 86400 seen from 86399 gives 1 - 0 = 1 with
  // one second left, and an expiry earlier on the same day gives 0.
  return util::unix_day(not_after_ts) - util::unix_day(now);
}

std::optional<CertRow> cert_row_from_store(store::StoreCert entry, std::int64_t now, MetaMap& meta) {
  if (!entry.has_private_key) return std::nullopt;
  CertRow row;
  const auto parsed = parsed_certificate(entry.fingerprint, entry.der_base64);
  if (*parsed) {
    row.days_left = cert_days_left((*parsed)->not_after_ts, now);
    // Copied, not moved: the parsed result is const and shared with the cache.
    row.info = **parsed;
  } else {
    row.parse_error = std::string(kParseErrorPrefix) + parsed->error();
  }
  // The lookup needs entry.fingerprint, so it must come before the moves below.
  if (auto it = meta.find(entry.fingerprint); it != meta.end()) {
    row.meta = std::move(it->second);
    meta.erase(it);
  }
  row.fingerprint = std::move(entry.fingerprint);
  row.display_name = std::move(entry.display_name);
  row.der_base64 = std::move(entry.der_base64);
  row.has_private_key = entry.has_private_key;
  row.active = entry.active;
  row.source = entry.source;
  row.writable = entry.writable;
  row.on_this_machine = true;
  row.in_vault = false;
  return row;
}

std::int64_t cert_row_sort_key(const CertRow& row) {
  return row.info ? row.info->not_after_ts : std::numeric_limits<std::int64_t>::max();
}

bool cert_row_order(const CertRow& a, const CertRow& b) {
  // The check on a guards the access to its expiry; two rows without info compare as equal, as a
  // strict order requires.
  return a.info.has_value() && a.info->not_after_ts < cert_row_sort_key(b);
}

void cert_rows_sort(std::vector<CertRow>& rows) {
  if (rows.size() < 2) return;
  // The order of cert_row_order, found on the keys alone: each row is then
  // moved once into its place instead of at every step of the sort.
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) order.emplace_back(cert_row_sort_key(rows[i]), i);
  // Keys 50, max and 20 become (20,2), (50,0), (max,1). The index is left out of the comparison;
  // stability alone keeps equal keys in their earlier order.
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<CertRow> sorted;
  sorted.reserve(rows.size());
  // Each index occurs once in the order, so no row is read after it was moved from.
  for (const auto& [key, index] : order) sorted.push_back(std::move(rows[index]));
  rows = std::move(sorted);
}

void cert_rows_attach_status(std::vector<CertRow>& rows, StatusMap& statuses) {
  for (auto& row : rows) {
    if (auto it = statuses.find(row.fingerprint); it != statuses.end()) {
      row.dehu = std::move(it->second);
      // The value has been moved from; left in the map, it would reach a second row of the same
      // fingerprint as a hollow status.
      statuses.erase(it);
    }
  }
}

std::vector<CertRow> inventory_build(std::vector<store::StoreCert> entries, std::vector<db::CertMeta> meta,
                                     std::vector<db::DehuStatus> statuses, std::int64_t now) {
  MetaMap metas = by_fingerprint<MetaMap>(std::move(meta));
  std::vector<CertRow> rows = rows_from_entries(std::move(entries), now, metas);
  cert_rows_sort(rows);
  StatusMap status = by_fingerprint<StatusMap>(std::move(statuses));
  cert_rows_attach_status(rows, status);
  return rows;
}

std::expected<std::vector<CertRow>, InventoryError> store_rows(const store::StoreBackends& backends) {
  auto entries = store::store_list_all(backends);
  if (!entries) return std::unexpected(InventoryError::store(std::move(entries.error())));
  MetaMap none;
  return rows_from_entries(std::move(*entries), util::system_time_unix_seconds(), none);
}

std::expected<std::vector<CertRow>, InventoryError> certificate_inventory(db::Db& db,
                                                                          const store::StoreBackends& backends) {
  // Read once, so that the days left of all rows are counted from the same instant.
  const std::int64_t now = util::system_time_unix_seconds();
  auto meta = db::cert_meta_select(db);
  if (!meta) return std::unexpected(InventoryError::db(std::move(meta.error())));
  MetaMap metas = by_fingerprint<MetaMap>(std::move(*meta));

  auto entries = store::store_list_all(backends);
  if (!entries) return std::unexpected(InventoryError::store(std::move(entries.error())));
  std::vector<CertRow> rows = rows_from_entries(std::move(*entries), now, metas);
  cert_rows_sort(rows);

  auto statuses = db::dehu_status_load_all(db);
  if (!statuses) return std::unexpected(InventoryError::db(std::move(statuses.error())));
  StatusMap status = by_fingerprint<StatusMap>(std::move(*statuses));
  cert_rows_attach_status(rows, status);
  return rows;
}

std::expected<std::vector<CertRow>, InventoryError> certificate_inventory(db::Db& db) {
  return certificate_inventory(db, store::store_backends());
}

}  // namespace vq::inventory
