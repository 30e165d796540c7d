// Structural debug form, hashing and printing of plain records.
//
// Every record is declared once, right after its definition and in its own namespace:
//
//   struct ShardExtent { std::uint16_t axis; std::uint32_t start; ... };
//   QUELM_RECORD(ShardExtent, (axis, start, logical_end, physical_end))
//
//   struct ValueId { std::uint32_t value; ... };
//   QUELM_TUPLE(ValueId, (value))              // prints ValueId(3)
//
//   enum class Padding : std::uint8_t { Reject, Zero };
//   QUELM_ENUM(Padding, Reject, Zero)          // prints Zero
//
// That one declaration gives the debug form (`Name { field: value }`, `Name(payload)`, `Name`),
// structural hashing through boost::hash, and printing in GoogleTest messages. Enumerations with
// payloads are std::variant of such records; a variant prints as its active alternative. Lists
// (and any other range) print as [a, b], optionals as None / Some(x), shared records as their
// contents, strings quoted, maps as {k: v}.
#pragma once

#include <fmt/format.h>

#include <boost/container_hash/hash.hpp>
#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/describe/members.hpp>
#include <boost/mp11/algorithm.hpp>
#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <ranges>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelm {

namespace debug_detail {

// The unqualified name of a record: "ShardView" for "low::ShardView".
constexpr std::string_view last_name_component(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

template <bool Tuple>
struct RecordTraits {
  std::string_view name;
  static constexpr bool tuple_form = Tuple;
};

template <class T>
concept Record = requires(const T* p) {
  {quelm_debug_record_traits(p)};
};

template <class T>
concept Enum = std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

template <class T>
struct IsVariant : std::false_type {};
template <class... Ts>
struct IsVariant<std::variant<Ts...>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

template <class T>
struct IsSet : std::false_type {};
template <class K, class C, class A>
struct IsSet<std::set<K, C, A>> : std::true_type {};

template <class T>
struct IsTupleLike : std::false_type {};
template <class A, class B>
struct IsTupleLike<std::pair<A, B>> : std::true_type {};
template <class... Ts>
struct IsTupleLike<std::tuple<Ts...>> : std::true_type {};

// A field whose name is a C++ keyword is declared with a trailing underscore (`operator_`) and
// printed under its own name.
constexpr std::string_view field_name(std::string_view name) {
  return name.ends_with('_') ? name.substr(0, name.size() - 1) : name;
}

// Out of line, so that printing a record does not compile fmt's formatting engine into every unit.
void append_integer(std::string& out, long long value);
void append_integer(std::string& out, unsigned long long value);
void append_float(std::string& out, float value);
void append_float(std::string& out, double value);
void append_quoted(std::string& out, std::string_view text);

}  // namespace debug_detail

template <class T>
void debug_append(std::string& out, const T& value);

// The debug form of any record, enumeration, variant, list, optional or scalar.
// How many fields a record declared with QUELM_RECORD or QUELM_TUPLE has. Code that writes a record
// field by field over a kept one (to reuse its lists' storage) checks it, so that a field added
// later is not left unwritten.
template <class Record>
inline constexpr std::size_t kRecordFields =
    boost::mp11::mp_size<boost::describe::describe_members<Record, boost::describe::mod_any_access>>::value;

template <class T>
std::string debug(const T& value) {
  std::string out;
  debug_append(out, value);
  return out;
}

template <class T>
void debug_append(std::string& out, const T& value) {
  using namespace debug_detail;
  if constexpr (Record<T>) {
    constexpr auto traits = quelm_debug_record_traits(static_cast<const T*>(nullptr));
    out += traits.name;
    using Members = boost::describe::describe_members<T, boost::describe::mod_any_access>;
    if constexpr (boost::mp11::mp_size<Members>::value == 0) {
      return;
    } else if constexpr (traits.tuple_form) {
      out += '(';
      bool first = true;
      boost::mp11::mp_for_each<Members>([&](auto member) {
        if (!first) out += ", ";
        first = false;
        debug_append(out, value.*member.pointer);
      });
      out += ')';
    } else {
      out += " { ";
      bool first = true;
      boost::mp11::mp_for_each<Members>([&](auto member) {
        if (!first) out += ", ";
        first = false;
        out += field_name(member.name);
        out += ": ";
        debug_append(out, value.*member.pointer);
      });
      out += " }";
    }
  } else if constexpr (Enum<T>) {
    out += boost::describe::enum_to_string(value, "<invalid>");
  } else if constexpr (IsVariant<T>::value) {
    std::visit([&](const auto& alternative) { debug_append(out, alternative); }, value);
  } else if constexpr (IsOptional<T>::value) {
    if (value) {
      out += "Some(";
      debug_append(out, *value);
      out += ')';
    } else {
      out += "None";
    }
  } else if constexpr (IsSharedPtr<T>::value) {
    // A shared record prints as its contents.
    if (value) {
      debug_append(out, *value);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    out += value ? "true" : "false";
  } else if constexpr (std::is_same_v<T, char>) {
    out += '\'';
    out += value;
    out += '\'';
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>) {
      append_integer(out, static_cast<long long>(value));
    } else {
      append_integer(out, static_cast<unsigned long long>(value));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, float>) {
      append_float(out, value);
    } else {
      append_float(out, static_cast<double>(value));
    }
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    append_quoted(out, value);
  } else if constexpr (IsMap<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& [key, mapped] : value) {
      if (!first) out += ", ";
      first = false;
      debug_append(out, key);
      out += ": ";
      debug_append(out, mapped);
    }
    out += '}';
  } else if constexpr (IsSet<T>::value) {
    out += '{';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      debug_append(out, element);
    }
    out += '}';
  } else if constexpr (std::ranges::input_range<const T>) {
    out += '[';
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ", ";
      first = false;
      debug_append(out, element);
    }
    out += ']';
  } else if constexpr (IsTupleLike<T>::value) {
    out += '(';
    std::apply(
        [&](const auto&... parts) {
          bool first = true;
          ((out += first ? "" : ", ", first = false, debug_append(out, parts)), ...);
        },
        value);
    out += ')';
  } else {
    static_assert(sizeof(T) == 0, "type has no debug form: declare it with QUELM_RECORD or QUELM_ENUM");
  }
}

// Wraps a value so that fmt prints its debug form: fmt::format("{}", quelm::dbg(x)).
template <class T>
struct DebugRef {
  const T& value;
};
template <class T>
DebugRef<T> dbg(const T& value) {
  return DebugRef<T>{value};
}

// Structural hash from the same declaration (boost::hash handles records, variants, optionals
// and lists).
struct Hash {
  template <class T>
  std::size_t operator()(const T& value) const {
    return boost::hash<T>{}(value);
  }
};

template <class T>
std::size_t hash_of(const T& value) {
  return boost::hash<T>{}(value);
}

// The text of an error, the one rule for every error enumeration: the active alternative's
// message() where it has a fixed text, its debug form (variant name and fields) where it has none.
template <class... Ts>
std::string display(const std::variant<Ts...>& error) {
  return std::visit(
      [](const auto& alternative) {
        if constexpr (requires { alternative.message(); }) {
          return std::string(alternative.message());
        } else {
          return debug(alternative);
        }
      },
      error);
}

}  // namespace quelm

template <class T>
struct fmt::formatter<quelm::DebugRef<T>> : fmt::formatter<std::string_view> {
  auto format(const quelm::DebugRef<T>& ref, format_context& context) const {
    return fmt::formatter<std::string_view>::format(quelm::debug(ref.value), context);
  }
};

#define QUELM_DETAIL_RECORD(Type, Members, Tuple)                                                         \
  BOOST_DESCRIBE_STRUCT(Type, (), Members)                                                                \
  [[maybe_unused]] constexpr auto quelm_debug_record_traits(const Type*) {                                \
    return ::quelm::debug_detail::RecordTraits<Tuple>{::quelm::debug_detail::last_name_component(#Type)}; \
  }                                                                                                       \
  [[maybe_unused]] inline void PrintTo(const Type& value, std::ostream* os) { *os << ::quelm::debug(value); }

// A record printed as `Name { field: value, ... }` (or `Name` without fields).
#define QUELM_RECORD(Type, Members) QUELM_DETAIL_RECORD(Type, Members, false)
// A record printed as `Name(value, ...)`: identifiers and variant payloads.
#define QUELM_TUPLE(Type, Members) QUELM_DETAIL_RECORD(Type, Members, true)
// A payload-free enumeration printed by its enumerator's name.
#define QUELM_ENUM(Type, ...)            \
  BOOST_DESCRIBE_ENUM(Type, __VA_ARGS__) \
  [[maybe_unused]] inline void PrintTo(Type value, std::ostream* os) { *os << ::quelm::debug(value); }
