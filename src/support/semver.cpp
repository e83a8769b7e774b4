/*
 * Parses, prints and orders semantic versions. parse splits off build metadata at the first "+"
 * before it looks for a pre-release at the first "-", so a "-" inside build metadata stays there,
 * and then it requires exactly three dotted core numbers. text rebuilds the string from the
 * fields. compare_precedence orders versions by the three numbers and then by pre-release
 * identifiers through compare_identifier, and it never reads build.
 */
#include "support/semver.h"

#include <vector>

namespace oz {

namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Returns at least one part, and empty parts are kept: "" gives one empty part and "a..b" gives
// "a", "", "b". is_identifier then rejects the empty part, so "1.2.3-" and "1..2.3" both fail to
// parse.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  // A lone "0" is allowed but "01" is not. The check in the loop keeps value * 10 + digit within
  // 64 bits, so a core number past UINT64_MAX fails rather than wrapping.
  if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Numeric identifiers have no leading zeros, so the longer one is the larger; they may exceed
// 64 bits, which is why they are not compared as integers.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool a_number = is_digits(a), b_number = is_digits(b);
  if (a_number && b_number) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier sorts below any alphanumeric one, so "1" comes before "alpha".
  if (a_number != b_number)
    return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::optional<SemVer> SemVer::parse(std::string_view text) {
  SemVer version;
  std::size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    version.build = std::string(text.substr(plus + 1));
    for (std::string_view id : split_dots(version.build))
      if (!is_identifier(id)) return std::nullopt;
    text = text.substr(0, plus);
  }
  std::size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    version.pre = std::string(text.substr(dash + 1));
    for (std::string_view id : split_dots(version.pre)) {
      if (!is_identifier(id)) return std::nullopt;
      // Only numeric pre-release identifiers are barred from leading zeros; build identifiers such
      // as "007" pass.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    }
    text = text.substr(0, dash);
  }
  std::vector<std::string_view> core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::strong_ordering compare_precedence(const SemVer& a, const SemVer& b) {
  if (auto order = a.major <=> b.major; order != 0) return order;
  if (auto order = a.minor <=> b.minor; order != 0) return order;
  if (auto order = a.patch <=> b.patch; order != 0) return order;
  // A release outranks its own pre-releases. For 1.0.0-alpha against 1.0.0 this compares false
  // with true and gives less; when both are empty the versions are equal.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() <=> b.pre.empty();
  std::vector<std::string_view> left = split_dots(a.pre), right = split_dots(b.pre);
  for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (auto order = compare_identifier(left[i], right[i]); order != 0) return order;
  }
  // When every shared identifier is equal, the longer list wins, so 1.0.0-alpha sorts before
  // 1.0.0-alpha.1.
  return left.size() <=> right.size();
}

}  // namespace oz
