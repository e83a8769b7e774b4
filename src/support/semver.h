// Semantic versions (semver 2.0.0).
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace oz {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // dot-separated identifiers, without the "-"
  std::string build;  // without the "+"

  // major.minor.patch, then "-" pre and "+" build when present.
  std::string text() const;
  static std::optional<SemVer> parse(std::string_view text);
};

// Precedence: build metadata is ignored; a pre-release sorts before its release.
std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b);

}  // namespace oz
