// JSON text to template values, as tmplrun maps its data file: integers
// become int, other numbers float64, objects maps, arrays lists, null nil.
// Header-only so that tests and benchmarks map data the same way; needs
// nlohmann_json. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "texttemplate/value.h"

namespace tmplrun {

inline texttemplate::Value FromJson(const nlohmann::json& j) {
  using texttemplate::Value;
  switch (j.type()) {
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      if (u <= static_cast<uint64_t>(INT64_MAX)) return Value(static_cast<int64_t>(u));
      return Value(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      texttemplate::List items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(FromJson(e));
      return Value(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      texttemplate::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace(it.key(), FromJson(it.value()));
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

// Parses text; nullopt when it is not valid JSON.
inline std::optional<texttemplate::Value> ParseJsonValue(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return FromJson(j);
}

}  // namespace tmplrun
