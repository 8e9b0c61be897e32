// The fields of a record, written once: one table per record names each
// field's JSON key (also its column in the database, where the record has a
// table), the member that holds it, whether the JSON form requires it and,
// where the table's columns stand in another order than the JSON form's keys,
// its column's position. The table, in the order of the JSON form, drives the
// record's JSON writer and reader, its SQL column lists, the values a write
// binds and its row reader.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/db.hpp"
#include "util/json.hpp"

namespace vq::db::fields {

enum class Need { Required, Optional };

// How a member is kept in its column: as it is (text, an integer, 0 or 1), or
// a list of tags as one text (`Store::join` and `Store::split` give the two forms).
struct AsIs {};
template <class S>
struct Joined {
  using Store = S;
};

// Never defined: called only where a key breaks the rule of Key, so that the
// compiler names the rule in its error.
void key_is_not_a_column_name();

// A field's key, checked where its table is written: letters, digits and
// underscores. It stands unquoted in the SQL texts as its column's name, and
// the compact writer copies it between its quotation marks as it is.
struct Key {
  std::string_view text;
  // Not explicit: a table names its keys as literals.
  consteval Key(const char* key) : text(key) {
    if (text.empty()) key_is_not_a_column_name();
    for (const char c : text) {
      const bool name = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
      if (!name) key_is_not_a_column_name();
    }
  }
};

template <class R, class T, class Column = AsIs>
struct Field {
  using Record = R;
  using Type = T;
  using ColumnForm = Column;
  std::string_view key;
  T R::*member;
  Need need;
  int column = -1;  // the position in the table's rows; -1: the field's own position

  constexpr Field(Key name, T R::*field_member, Need field_need)
      : key(name.text), member(field_member), need(field_need) {}

  // The same field, kept at another position of the rows.
  constexpr Field in_column(int position) const {
    Field f = *this;
    f.column = position;
    return f;
  }
};

template <class R, class T>
constexpr Field<R, T> required(Key key, T R::*member) {
  return {key, member, Need::Required};
}
// An absent key leaves the member's own default (the record's initialiser).
template <class R, class T>
constexpr Field<R, T> optional(Key key, T R::*member) {
  return {key, member, Need::Optional};
}
template <class Store, class R>
constexpr Field<R, std::vector<std::string>, Joined<Store>> joined(Key key, std::vector<std::string> R::*member) {
  return {key, member, Need::Required};
}

template <class Table>
inline constexpr std::size_t count = std::tuple_size_v<Table>;

// The keys in the table's order.
template <class Table>
constexpr std::array<std::string_view, count<Table>> keys(const Table& table) {
  return std::apply([](const auto&... f) { return std::array<std::string_view, count<Table>>{f.key...}; }, table);
}

// The position of a key in the table, byte-exact; count<Table> for none.
template <class Table>
constexpr std::size_t index_of(const Table& table, std::string_view key) {
  const auto names = keys(table);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return i;
  }
  return names.size();
}

// Whether each field is required, in the table's order.
template <class Table>
constexpr std::array<Need, count<Table>> needs(const Table& table) {
  return std::apply([](const auto&... f) { return std::array<Need, count<Table>>{f.need...}; }, table);
}

// The column position of each field, in the table's order.
template <class Table>
constexpr std::array<int, count<Table>> columns(const Table& table) {
  int at = 0;
  return std::apply(
      [&](const auto&... f) { return std::array<int, count<Table>>{(at++, f.column < 0 ? at - 1 : f.column)...}; },
      table);
}

// The keys in the order of the columns.
template <class Table>
constexpr std::array<std::string_view, count<Table>> column_keys(const Table& table) {
  const auto names = keys(table);
  const auto positions = columns(table);
  std::array<std::string_view, count<Table>> out{};
  for (std::size_t i = 0; i < names.size(); ++i) out[static_cast<std::size_t>(positions[i])] = names[i];
  return out;
}

// Calls `visit(field)` with the field at position `index` of the table.
template <class Table, class Visit>
void visit_at(const Table& table, std::size_t index, Visit&& visit) {
  std::size_t at = 0;
  std::apply([&](const auto&... f) { ((at++ == index ? (visit(f), 0) : 0), ...); }, table);
}

// ------------------------------------------------------------ versions

// A record's order of versions, where two PCs may hold different versions
// of one record: the later time stamp, then the greater author, then the
// greater content field by field in the table's order (texts byte for byte,
// false before true), the key (the table's first field) left out. Every PC
// breaks a tie the same way, so the PCs of an office end with the same
// version, and a field added to the table joins the order on its own. The
// positions of the fields in that order; `stamp` and `author` name the first
// two.
template <class Table>
constexpr std::array<std::size_t, count<Table> - 1> version_order(const Table& table, std::string_view stamp,
                                                                  std::string_view author) {
  std::array<std::size_t, count<Table> - 1> out{};
  out[0] = index_of(table, stamp);
  out[1] = index_of(table, author);
  std::size_t at = 2;
  for (std::size_t i = 1; i < count<Table>; ++i) {
    if (i != out[0] && i != out[1]) out[at++] = i;
  }
  return out;
}

// True when `a` is the later version by that order; equal versions are never
// later than each other.
template <class R, class Table, std::size_t N>
bool version_later(const R& a, const R& b, const Table& table, const std::array<std::size_t, N>& order) {
  for (const std::size_t i : order) {
    int c = 0;
    visit_at(table, i, [&](const auto& f) {
      const auto& x = a.*(f.member);
      const auto& y = b.*(f.member);
      c = x < y ? -1 : (y < x ? 1 : 0);
    });
    if (c != 0) return c > 0;
  }
  return false;
}

// The same order in SQL: "(new.b, new.c) > (old.b, old.c)" for the rows
// named `incoming` and `stored`, the columns in that order.
template <class Table, std::size_t N>
std::string version_later_sql(const Table& table, const std::array<std::size_t, N>& order, std::string_view incoming,
                              std::string_view stored) {
  const auto names = keys(table);
  std::string a = "(";
  std::string b = "(";
  for (const std::size_t i : order) {
    if (a.size() > 1) {
      a += ", ";
      b += ", ";
    }
    a += std::string(incoming) + "." + std::string(names[i]);
    b += std::string(stored) + "." + std::string(names[i]);
  }
  return a + ") > " + b + ")";
}

// ------------------------------------------------------------------ JSON

// A member's JSON value: an absent optional one is null; a named value (an
// enum) is written by its own to_json, found beside its type.
template <class T>
json::Json json_value(const T& value) {
  return json::Json(value);
}
template <class T>
json::Json json_value(const std::optional<T>& value) {
  return value ? json::Json(*value) : json::Json(nullptr);
}

// The JSON form: every field, in the table's order.
template <class R, class Table>
json::Json to_json(const R& record, const Table& table) {
  json::Json o = json::Json::object();
  std::apply([&](const auto&... f) { ((o[std::string(f.key)] = json_value(record.*(f.member))), ...); }, table);
  return o;
}

// A member's value as the compact writer writes its json_value: texts,
// integers and truth values directly, a member of any other type through the
// tree of its json_value.
template <class T>
void append_compact_value(std::string& out, const T& value) {
  if constexpr (std::is_same_v<T, std::string>)
    json::append_json_string(out, value);
  else if constexpr (std::is_same_v<T, bool>)
    out += value ? "true" : "false";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    json::append_json_integer(out, value);
  else
    out += json::write_compact(json_value(value));
}

// The compact JSON form written straight from the record, with no tree: the
// same bytes as json::write_compact(to_json(record, table)). The keys are
// copied as they are (Key allows nothing in them that needs an escape).
template <class R, class Table>
void append_compact(std::string& out, const R& record, const Table& table) {
  char open = '{';
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              out += open;
              open = ',';
              out += '"';
              out += f.key;
              out += "\":";
              append_compact_value(out, record.*(f.member));
            }(),
            ...);
      },
      table);
  if (open == '{') out += '{';
  out += '}';
}

// The bytes append_compact_value adds, with an integer counted at its longest
// and a text as if nothing in it needed an escape.
template <class T>
std::size_t compact_value_size(const T& value) {
  if constexpr (std::is_same_v<T, std::string>)
    return value.size() + 2;
  else if constexpr (std::is_same_v<T, bool>)
    return value ? 4 : 5;
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return json::kJsonIntegerMaxSize;
  else
    return json::write_compact(json_value(value)).size();
}

// The bytes append_compact adds, integers counted at their longest: at least
// as many when no text of the record needs an escape, so one reservation
// holds the record's text.
template <class R, class Table>
std::size_t compact_size(const R& record, const Table& table) {
  // The closing brace (and the opening one of a table without fields), then
  // per field the opening brace or comma before it, its key in quotation
  // marks, the colon and the value.
  std::size_t size = count<Table> == 0 ? 2 : 1;
  std::apply(
      [&](const auto&... f) { ((size += 1 + (f.key.size() + 2) + 1 + compact_value_size(record.*(f.member))), ...); },
      table);
  return size;
}

// The compact JSON form of the record, in a text sized for it.
template <class R, class Table>
std::string compact_json(const R& record, const Table& table) {
  std::string out;
  out.reserve(compact_size(record, table));
  append_compact(out, record, table);
  return out;
}

// Reads the fields in the table's order through `f` (json::Fields): a
// required field must be there, an optional one keeps the record's default
// when absent; the first fault stays in `f`.
template <class R, class Table>
R read(json::Fields& f, const Table& table) {
  R record;
  std::apply(
      [&](const auto&... field) {
        (
            [&] {
              using T = typename std::decay_t<decltype(field)>::Type;
              auto& member = record.*(field.member);
              if (field.need == Need::Required)
                member = f.template req<T>(field.key);
              else
                member = f.template opt<T>(field.key, std::move(member));
            }(),
            ...);
      },
      table);
  return record;
}

// ------------------------------------------------------------------ SQL

// "a, b, c": the columns in the table's order, as a SELECT or an INSERT lists them.
template <class Table>
std::string column_list(const Table& table) {
  std::string out;
  for (const std::string_view key : column_keys(table)) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

// "?1, ?2, ?3": one placeholder per column.
template <class Table>
std::string placeholders(const Table&) {
  std::string out;
  for (std::size_t i = 1; i <= count<Table>; ++i) {
    if (i > 1) out += ", ";
    out += "?" + std::to_string(i);
  }
  return out;
}

// "b = excluded.b, c = excluded.c": every column but the first (the key), as
// an upsert's update sets them.
template <class Table>
std::string excluded_sets(const Table& table) {
  std::string out;
  const auto names = column_keys(table);
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (i > 1) out += ", ";
    out += std::string(names[i]) + " = excluded." + std::string(names[i]);
  }
  return out;
}

// The values a write binds, one per column in the table's order. The texts
// are views of the record (and of the joined forms kept here): the record
// must outlive the binding.
template <std::size_t N>
class Values {
 public:
  template <class R, class Table>
  Values(const R& record, const Table& table) : params_(nulls(std::make_index_sequence<N>{})) {
    static_assert(count<Table> == N);
    const auto positions = columns(table);
    std::size_t at = 0;
    std::apply([&](const auto&... f) { (add(record, f, static_cast<std::size_t>(positions[at++])), ...); }, table);
  }
  Values(const Values&) = delete;
  Values& operator=(const Values&) = delete;
  ~Values() = default;

  std::span<const Param> params() const { return params_; }

 private:
  template <std::size_t... I>
  static std::array<Param, N> nulls(std::index_sequence<I...>) {
    return {((void)I, Param(std::nullopt))...};
  }
  template <class R, class T, class Column>
  void add(const R& record, const Field<R, T, Column>& f, std::size_t position) {
    if constexpr (std::is_same_v<Column, AsIs>) {
      params_[position] = Param(record.*(f.member));
    } else {
      joined_[position] = Column::Store::join(record.*(f.member));
      params_[position] = Param(std::string_view(joined_[position]));
    }
  }
  // Fixed places, one per column (only the joined ones filled): nothing is
  // allocated for a record of plain fields, and no text moves once bound.
  std::array<std::string, N> joined_;
  std::array<Param, N> params_;
};
template <class R, class Table>
Values(const R&, const Table&) -> Values<count<Table>>;

// Reads a row of the columns of column_list(table), in that order.
template <class R, class Table>
DbResult<R> row_read(const Row& row, const Table& table) {
  R record;
  std::optional<DbError> failed;
  const auto positions = columns(table);
  std::size_t field = 0;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using F = std::decay_t<decltype(f)>;
              const int at = positions[field++];
              if (failed) return;
              if constexpr (std::is_same_v<typename F::ColumnForm, AsIs>) {
                auto value = row.template get<typename F::Type>(at);
                if (!value) return void(failed = std::move(value.error()));
                record.*(f.member) = std::move(*value);
              } else {
                auto text = row.get_text(at);
                if (!text) return void(failed = std::move(text.error()));
                record.*(f.member) = F::ColumnForm::Store::split(*text);
              }
            }(),
            ...);
      },
      table);
  if (failed) return std::unexpected(std::move(*failed));
  return record;
}

}  // namespace vq::db::fields
