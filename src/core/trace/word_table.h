// Enum values and the words the summaries and the ledger write them as: one table of pairs per
// enum, read both ways.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace korvalune::core {

template <class E, std::size_t N>
using WordTable = std::array<std::pair<E, std::string_view>, N>;

// The word of value; none when the table lacks it.
template <class E, std::size_t N>
constexpr std::optional<std::string_view> WordOf(const WordTable<E, N>& table, E value) {
  for (const auto& [v, word] : table) {
    if (v == value) return word;
  }
  return std::nullopt;
}

// The value written as word; none for any other text.
template <class E, std::size_t N>
constexpr std::optional<E> ValueOf(const WordTable<E, N>& table, std::string_view word) {
  for (const auto& [v, w] : table) {
    if (w == word) return v;
  }
  return std::nullopt;
}

}  // namespace korvalune::core
