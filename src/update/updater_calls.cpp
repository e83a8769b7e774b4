/*
 * Wraps the updater calls with the shell's own rules. It builds the update check from the
 * endpoint, key and running version, turns download byte counts into whole-percent progress
 * states, and compares version strings by pre-release precedence. It also flattens HTML release
 * notes into capped plain text and appends timestamped lines to updater.log. The check and the
 * download both block the calling thread.
 */
#include "update/updater_calls.h"

#include <algorithm>
#include <cmath>

#include "lib/app_context.h"
#include "lib/state.h"
#include "support/append_log.h"
#include "support/files.h"
#include "support/text.h"
#include "support/unicode.h"
#include "support/url.h"

namespace oz {

namespace {

// An unsigned 64-bit decimal number, optionally after one "+"; leading zeros allowed.
std::optional<std::uint64_t> version_number(std::string_view text) {
  // Only one "+" is dropped, so "++5" is rejected.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Rejects a value that would pass UINT64_MAX: 18446744073709551615 parses, but
    // 18446744073709551616 fails on its last digit.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Always yields at least one part: "" gives one empty part, and "a..b" gives "a", "", "b"; the
// parts are views into text.
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t found = text.find(at);
    parts.push_back(text.substr(0, found));
    if (found == std::string_view::npos) return parts;
    text.remove_prefix(found + 1);
  }
}

// Which of two pre-release identifiers is the greater.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  // Numeric identifiers rank below alphanumeric ones, so "1" < "alpha", and leading zeros make
  // "01" equal "1".
  auto an = version_number(a), bn = version_number(b);
  if (an && bn) return *an <=> *bn;
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // as unsigned bytes; a prefix is the lower
}

constexpr std::size_t kNotesLimit = 1200;

}  // namespace

std::string running_version(Core& core) { return core.context().version.text(); }

// The endpoint must parse as an absolute URL on its own.
Result<std::optional<FoundUpdate>> check_for_update_blocking(
    Core& core, const std::string& endpoint, const std::string& pubkey,
    std::optional<std::chrono::seconds> timeout, bool allow_http_for_test) {
  if (!parse_url(endpoint)) return unexpected("the update endpoint is not an absolute URL");
  UpdateCheck check;
  // The text as written: parsing would percent-encode the placeholders' braces.
  check.endpoints = {endpoint};
  check.pubkey = pubkey;
  check.current_version = running_version(core);
  if (timeout) check.timeout = *timeout;
  check.allow_loopback_http = allow_http_for_test;
  // Without a cache folder, an empty path is passed on.
  check.download_folder = app_cache_dir(core.app()).value_or(std::filesystem::path());
  return updater_check(check);
}

// received_ adds up over all chunks; an unknown total gives 0, a total of zero counts as 100, and
// the share is rounded and clamped, so 512 of 2048 gives 25 and bytes beyond the total still give
// 100. A percentage equal to the last one published is not published again.
void DownloadProgress::on_chunk(std::size_t length, std::optional<std::uint64_t> total) {
  received_ += length;
  int percent = 0;
  if (total) {
    const double share =
        *total == 0 ? 100.0 : static_cast<double>(received_) / static_cast<double>(*total) * 100.0;
    percent = static_cast<int>(std::clamp(std::round(share), 0.0, 100.0));
  }
  if (percent == last_) return;
  last_ = percent;
  publish_(Json{{"phase", "progress"}, {"percent", percent}});
}

Result<UpdatePackage> download_update_blocking(const FoundUpdate& update,
                                               const UpdatePublisher& publish) {
  DownloadProgress progress(publish);
  return updater_download(update, [&](std::size_t length, std::optional<std::uint64_t> total) {
    progress.on_chunk(length, total);
  });
}

std::optional<ParsedVersion> parse_version(std::string_view text) {
  text = trim_unicode_space(text);
  while (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find('+'));
  const std::size_t dash = text.find('-');
  const std::string_view core = text.substr(0, dash);
  const std::string_view pre = dash == std::string_view::npos ? "" : text.substr(dash + 1);

  const auto parts = split(core, '.');
  if (parts.size() > 3) return std::nullopt;
  std::uint64_t numbers[3] = {0, 0, 0};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto number = version_number(parts[i]);
    if (!number) return std::nullopt;
    numbers[i] = *number;
  }
  ParsedVersion version{numbers[0], numbers[1], numbers[2], {}};
  if (!pre.empty())
    for (std::string_view id : split(pre, '.')) version.pre.emplace_back(id);
  return version;
}

bool is_newer_version(std::string_view a_text, std::string_view b_text) {
  auto a = parse_version(a_text), b = parse_version(b_text);
  // When either side cannot be parsed, nothing counts as newer.
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  if (a->patch != b->patch) return a->patch > b->patch;
  // A release outranks its own pre-release (1.0.0 beats 1.0.0-rc.1); when both are releases, they
  // are equal and this returns false.
  if (a->pre.empty() || b->pre.empty()) return a->pre.empty() && !b->pre.empty();
  const std::size_t shared = std::min(a->pre.size(), b->pre.size());
  for (std::size_t i = 0; i < shared; ++i) {
    auto order = compare_identifiers(a->pre[i], b->pre[i]);
    if (order != std::strong_ordering::equal) return order == std::strong_ordering::greater;
  }
  // When all shared identifiers are equal, the longer list wins: 1.0.0-rc.1 beats 1.0.0-rc.
  return a->pre.size() > b->pre.size();
}

std::string release_notes_text(std::string_view notes) {
  std::string text(notes);
  // The line-break and list tags are replaced before tags are stripped, because stripping would
  // remove them; only these exact lower-case forms are replaced, so "<br />" simply disappears.
  text = replace_all(std::move(text), "<br>", "\n");
  text = replace_all(std::move(text), "<br/>", "\n");
  text = replace_all(std::move(text), "</li>", "\n");
  text = replace_all(std::move(text), "<li>", "\u2022 ");

  std::string plain;
  bool in_tag = false;
  // Everything from "<" to the next ">" is dropped, and an unclosed "<" drops the rest of the
  // text; entities stay as written.
  for (char c : text) {
    if (in_tag) {
      in_tag = c != '>';
    } else if (c == '<') {
      in_tag = true;
    } else {
      plain += c;
    }
  }

  std::string joined;
  // Each line is trimmed and blank lines are dropped.
  for (std::string_view line : split(plain, '\n')) {
    line = trim_unicode_space(line);
    if (line.empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += line;
  }

  // Text cut at the 1200 limit, as counted by first_scalars, ends in an ellipsis.
  const std::string_view kept = first_scalars(joined, kNotesLimit);
  if (kept.size() == joined.size()) return joined;
  return std::string(kept) + "\u2026";
}

void append_update_log(App& app, std::string_view message) {
  auto folder = app_log_dir(app);
  if (!folder) return;
  // The result is ignored; a missing folder shows up as a failed append below.
  static_cast<void>(create_folders(*folder));
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(wall_now(app).time_since_epoch()).count();
  // Seconds since the epoch, with a clock before the epoch written as 0.
  std::string line = std::to_string(std::max<std::int64_t>(seconds, 0));
  line += ' ';
  // Versions and error texts come from the update server and the package.
  line += escape_log_text(message);
  line += '\n';
  if (auto written = append_log_line(*folder / "updater.log", line); !written)
    log_line("updater.log: a line was dropped: " + written.error().message());
}

}  // namespace oz
