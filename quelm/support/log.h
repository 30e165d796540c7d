// Structured logging on spdlog: events with a message and named fields, and spans that give the
// events inside them their context, under named targets ("quelm::mid", "drovan", ...).
//
// The library installs no sink. An event reaches the host only when the host has registered an
// spdlog logger named after the event's target (spdlog::register_logger) whose level lets the event
// through; otherwise nothing is formatted and the cost is one registry lookup.
//
//   log::event(log::kMid, log::Level::Debug, "retained planning beam",
//              log::field("step", step), log::field("width", width));
//
// renders as "retained planning beam step=3 width=64", prefixed by the open spans of the thread
// ("quelm.mid.lower{tile_count=1472 operations=5}: ..."). Field values print in their debug form
// (strings unquoted).
#pragma once

#include <spdlog/logger.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "quelm/support/debug.h"

namespace quelm::log {

inline constexpr std::string_view kMid = "quelm::mid";
inline constexpr std::string_view kLow = "quelm::low";
inline constexpr std::string_view kExchange = "quelm::exchange";
inline constexpr std::string_view kPlace = "quelm::place";
inline constexpr std::string_view kDrovan = "drovan";

enum class Level { Trace, Debug, Info, Warn, Error };

template <class T>
struct Field {
  std::string_view name;
  const T& value;
};

template <class T>
Field<T> field(std::string_view name, const T& value) {
  return Field<T>{name, value};
}

// The host's logger for the target when it would record an event of this level, else null.
std::shared_ptr<spdlog::logger> enabled(std::string_view target, Level level);

namespace detail {

template <class T>
void append_field_value(std::string& out, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    out += std::string_view(value);
  } else {
    debug_append(out, value);
  }
}

template <class... Ts>
std::string render_fields(const Field<Ts>&... fields) {
  std::string out;
  ((out += out.empty() ? "" : " ", out += fields.name, out += '=', append_field_value(out, fields.value)), ...);
  return out;
}

void write(spdlog::logger& logger, Level level, std::string_view message, std::string_view fields);

}  // namespace detail

template <class... Ts>
void event(std::string_view target, Level level, std::string_view message, const Field<Ts>&... fields) {
  auto logger = enabled(target, level);
  if (!logger) return;
  detail::write(*logger, level, message, detail::render_fields(fields...));
}

// An open span: events of this thread logged while it is open carry its name and fields. Its
// opening and closing (with the elapsed time) are logged at the span's level.
class Span {
 public:
  template <class... Ts>
  Span(std::string_view target, Level level, std::string_view name, const Field<Ts>&... fields) {
    if (auto logger = enabled(target, level)) open(std::move(logger), level, name, detail::render_fields(fields...));
  }
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

 private:
  void open(std::shared_ptr<spdlog::logger> logger, Level level, std::string_view name, std::string fields);

  std::shared_ptr<spdlog::logger> logger_;
  Level level_ = Level::Info;
  std::string context_;
  const Span* parent_ = nullptr;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quelm::log
