// The JSON record layer: a record type describes its fields once in a RecordDef table, and gets from it a
// codec that reads the record from text or from a parsed value (object or array form, strict or lenient
// about unknown keys) and writes it, with the error texts of the reader. Part of the JSON engine behind
// support/json.hpp.
//
// Threading: everything here is stateless between calls; any thread may read or write any record.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "support/json_codecs.hpp"
#include "support/json_syntax.hpp"
#include "support/json_text_reader.hpp"
#include "support/json_value.hpp"
#include "support/json_writer.hpp"
#include "support/result.hpp"

namespace nuvel::json {

// ---------------------------------------------------------------------------------------------------------
// Records: table-driven, one table per record type.
// ---------------------------------------------------------------------------------------------------------
//
//   struct Placement { std::int32_t x; std::optional<std::string> screen; std::uint32_t width; };
//   template <> struct nuvel::json::RecordDef<Placement> {
//     static constexpr std::string_view name = "Placement";
//     static constexpr bool strict = true;              // unknown keys refused (false: skipped)
//     static constexpr auto fields = std::make_tuple(
//         required("x", &Placement::x),
//         optional("screen", &Placement::screen),       // absent or null gives nothing; written as null
//         defaulted("width", &Placement::width, [] { return 640u; }));
//   };
//
// Fields are written in declaration order; reads accept any order, and also the array form (field values in
// declaration order).

enum class Presence { required, optional, defaulted };

template <class R, class M, class Default = std::nullptr_t>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  Presence presence;
  Default make_default;
  // Optional fields only: leave the key out when it holds nothing instead of writing null.
  bool omit_when_empty = false;
};

template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::required, nullptr, false};
}

template <class R, class M>
constexpr Field<R, std::optional<M>> optional(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::optional, nullptr, false};
}

// An optional field whose key is left out of the written text when it holds nothing.
template <class R, class M>
constexpr Field<R, std::optional<M>> omittable(std::string_view key, std::optional<M> R::*member) {
  return {key, member, Presence::optional, nullptr, true};
}

template <class R, class M, class F>
constexpr Field<R, M, F> defaulted(std::string_view key, M R::*member, F make_default) {
  return {key, member, Presence::defaulted, make_default, false};
}

template <class R>
struct RecordDef;

template <class R>
concept JsonRecord = requires {
  RecordDef<R>::name;
  RecordDef<R>::strict;
  RecordDef<R>::fields;
};

namespace detail {

template <class R>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::remove_cvref_t<decltype(RecordDef<R>::fields)>>;
}

template <class R>
const std::array<std::string_view, field_count<R>()>& field_keys() {
  static const auto keys =
      std::apply([](const auto&... f) { return std::array<std::string_view, field_count<R>()>{f.key...}; },
                 RecordDef<R>::fields);
  return keys;
}

template <class R>
std::string record_expecting() {
  return "struct " + std::string(RecordDef<R>::name);
}

template <class R>
std::string array_form_expecting() {
  constexpr auto n = field_count<R>();
  return "struct " + std::string(RecordDef<R>::name) + " with " + std::to_string(n) +
         (n == 1 ? " element" : " elements");
}

// Calls fn(field, index) for the field at a runtime index.
template <class R, class Fn, std::size_t... I>
void visit_field_impl(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  ((index == I ? (fn(std::get<I>(RecordDef<R>::fields), I), 0) : 0), ...);
}
template <class R, class Fn>
void visit_field(std::size_t index, Fn&& fn) {
  visit_field_impl<R>(index, std::forward<Fn>(fn), std::make_index_sequence<field_count<R>()>{});
}

template <class R>
std::optional<std::size_t> field_index(std::string_view key) {
  const auto& keys = field_keys<R>();
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  return std::nullopt;
}

// Fields not seen at the end of an object: optional ones give nothing, defaulted ones their default, and
// the first required one missing fails.
template <class R>
ReadResult<void> settle_missing(R& record, const std::array<bool, field_count<R>()>& seen) {
  ReadResult<void> status = {};
  for (std::size_t i = 0; i < seen.size() && status; ++i) {
    if (seen[i]) continue;
    visit_field<R>(i, [&](const auto& f, std::size_t) {
      if (f.presence == Presence::required) {
        status = missing_field(f.key);
      } else if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>, std::nullptr_t>) {
        record.*(f.member) = f.make_default();
      } else {
        record.*(f.member) = {};
      }
    });
  }
  return status;
}

template <class R>
ReadResult<R> read_record_object_text(TextReader& in) {
  R record{};
  std::array<bool, field_count<R>()> seen{};
  bool first = true;
  for (;;) {
    auto key = in.next_key(first);
    if (!key) return key.error();
    if (!*key) break;
    auto index = field_index<R>(**key);
    if (!index) {
      if constexpr (RecordDef<R>::strict) {
        const auto& keys = field_keys<R>();
        return unknown_field(**key, keys.data(), keys.size());
      } else {
        if (auto c = in.parse_colon(); !c) return c.error();
        if (auto s = in.skip_value(); !s) return s.error();
        continue;
      }
    }
    if (seen[*index]) return duplicate_field(**key);
    seen[*index] = true;
    if (auto c = in.parse_colon(); !c) return c.error();
    ReadResult<void> status = {};
    visit_field<R>(*index, [&](const auto& f, std::size_t) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      auto v = Codec<M>::read_text(in);
      if (!v) {
        status = v.error();
      } else {
        record.*(f.member) = std::move(*v);
      }
    });
    if (!status) return status.error();
  }
  if (auto s = settle_missing(record, seen); !s) return s.error();
  return record;
}

template <class R>
ReadResult<R> read_record_array_text(TextReader& in) {
  R record{};
  bool first = true;
  ReadResult<void> status = {};
  for (std::size_t i = 0; i < field_count<R>() && status; ++i) {
    visit_field<R>(i, [&](const auto& f, std::size_t index) {
      using M = typename std::remove_cvref_t<decltype(f)>::Member;
      auto more = in.next_element(first);
      if (!more) {
        status = more.error();
        return;
      }
      if (!*more) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>, std::nullptr_t>) {
          record.*(f.member) = f.make_default();
        } else {
          status = invalid_length(index, array_form_expecting<R>());
        }
        return;
      }
      auto v = Codec<M>::read_text(in);
      if (!v) {
        status = v.error();
      } else {
        record.*(f.member) = std::move(*v);
      }
    });
  }
  if (!status) return status.error();
  return record;
}

template <class R>
ReadResult<R> read_record_text(TextReader& in) {
  auto peek = in.skip_whitespace();
  if (!peek) return in.peek_error(syntax::kEofValue);
  if (*peek == '{' || *peek == '[') {
    const bool object = *peek == '{';
    if (auto e = in.enter(); !e) return e.error();
    in.eat();
    auto record = object ? read_record_object_text<R>(in) : read_record_array_text<R>(in);
    in.leave();
    // The closing bracket is consumed even after a failed read, so that an error of the record's own rules
    // is reported after it, where the reader stands.
    auto end = object ? in.end_object() : in.end_array();
    if (!record) return in.fix(record.error());
    if (!end) return end.error();
    return record;
  }
  return in.invalid_type_here(record_expecting<R>());
}

template <class R>
ReadResult<R> read_record_value(const Value& v) {
  R record{};
  if (v.is_object()) {
    std::array<bool, field_count<R>()> seen{};
    // Plain references, not structured bindings: clang 14 cannot capture those in the lambda below.
    for (const auto& entry : v.as_object()) {
      const std::string& key = entry.first;
      const Value& member = entry.second;
      auto index = field_index<R>(key);
      if (!index) {
        if constexpr (RecordDef<R>::strict) {
          const auto& keys = field_keys<R>();
          return unknown_field(key, keys.data(), keys.size());
        } else {
          continue;
        }
      }
      seen[*index] = true;
      ReadResult<void> status = {};
      visit_field<R>(*index, [&](const auto& f, std::size_t) {
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        auto value = Codec<M>::read_value(member);
        if (!value) {
          status = value.error();
        } else {
          record.*(f.member) = std::move(*value);
        }
      });
      if (!status) return status.error();
    }
    if (auto s = settle_missing(record, seen); !s) return s.error();
    return record;
  }
  if (v.is_array()) {
    const auto& elements = v.as_array();
    ReadResult<void> status = {};
    for (std::size_t i = 0; i < field_count<R>() && status; ++i) {
      visit_field<R>(i, [&](const auto& f, std::size_t index) {
        using M = typename std::remove_cvref_t<decltype(f)>::Member;
        if (index >= elements.size()) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(f.make_default)>, std::nullptr_t>) {
            record.*(f.member) = f.make_default();
          } else {
            status = invalid_length(index, array_form_expecting<R>());
          }
          return;
        }
        auto value = Codec<M>::read_value(elements[index]);
        if (!value) {
          status = value.error();
        } else {
          record.*(f.member) = std::move(*value);
        }
      });
    }
    if (!status) return status.error();
    if (elements.size() > field_count<R>()) return invalid_length(elements.size(), "fewer elements in array");
    return record;
  }
  return invalid_type(describe(v), record_expecting<R>());
}

template <class R>
void write_record(Writer& out, const R& record) {
  out.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              const auto& member = record.*(f.member);
              if constexpr (requires { member.has_value(); }) {
                if (f.omit_when_empty && !member.has_value()) return;
              }
              out.key(f.key);
              Codec<M>::write(out, member);
            }(),
            ...);
      },
      RecordDef<R>::fields);
  out.end_object();
}

template <class R>
Result<Value> record_to_value(const R& record) {
  Value object = Object{};
  Result<void> status = {};
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              using M = typename std::remove_cvref_t<decltype(f)>::Member;
              if (!status) return;
              const auto& member = record.*(f.member);
              if constexpr (requires { member.has_value(); }) {
                if (f.omit_when_empty && !member.has_value()) return;
              }
              auto v = Codec<M>::to_value(member);
              if (!v) {
                status = v.error();
                return;
              }
              object.set(std::string(f.key), std::move(*v));
            }(),
            ...);
      },
      RecordDef<R>::fields);
  if (!status) return status.error();
  return object;
}

}  // namespace detail

template <JsonRecord R>
struct Codec<R> {
  static std::string expecting() { return detail::record_expecting<R>(); }
  static ReadResult<R> read_text(TextReader& in) { return detail::read_record_text<R>(in); }
  static ReadResult<R> read_value(const Value& v) { return detail::read_record_value<R>(v); }
  static void write(Writer& out, const R& r) { detail::write_record(out, r); }
  static Result<Value> to_value(const R& r) { return detail::record_to_value(r); }
};

}  // namespace nuvel::json
