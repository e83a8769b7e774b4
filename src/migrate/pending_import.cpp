// The export of the earlier edition: where it is, what a valid manifest holds,
// and the offer at start-up, counted in migration-state.json.
#include "migrate/migration.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/unicode.h"

namespace oz {

namespace {

constexpr std::string_view kStateFile = "migration-state.json";
constexpr std::string_view kFormat = "ostrel-office-migration";
constexpr std::size_t kMaxVersionChars = 32;

// Gives null for a missing key, so presence and kind can be tested in one condition; nlohmann's
// find also yields end on a value that is not an object, which makes it null here too.
const Json* member(const Json& object, std::string_view key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// A recent entry needs an object "item"; its "blob" may be missing or null, meaning no stored
// bytes. For example {"item":{},"blob":null} passes, while {"item":{},"blob":5} fails.
bool valid_recent_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  const Json* item = member(entry, "item");
  if (!item || !item->is_object()) return false;
  const Json* blob = member(entry, "blob");
  if (!blob || blob->is_null()) return true;
  return blob->is_string() && is_valid_blob_name(blob->get<std::string>());
}

// Unlike a recent entry, a draft entry must name a blob; a missing or null "blob" rejects it.
bool valid_draft_entry(const Json& entry) {
  if (!entry.is_object()) return false;
  const Json* meta = member(entry, "meta");
  if (!meta || !meta->is_object()) return false;
  const Json* blob = member(entry, "blob");
  return blob && blob->is_string() && is_valid_blob_name(blob->get<std::string>());
}

}  // namespace

std::filesystem::path export_folder(const std::filesystem::path& user_data) {
  return user_data / "Ostrel" / "migration" / "electron-export";
}

// Every failure to read or parse, and any JSON that is not an object, gives an empty object, so
// callers can index keys without checking first.
Json read_migration_state(const std::filesystem::path& app_data) {
  auto text = read_small_file(app_data / kStateFile);
  auto state = text ? parse_json(*text) : std::nullopt;
  if (!state || !state->is_object()) return Json::object();
  return std::move(*state);
}

void write_migration_state(const std::filesystem::path& app_data, const Json& state) {
  write_setting_file(app_data / kStateFile, json_text(state) + "\n");
}

bool is_valid_blob_name(std::string_view name) {
  // "a.bin" passes; "x..bin" has only allowed characters but is rejected by the ".." check.
  if (name.size() < 4 || name.size() > 64 || !name.ends_with(".bin")) return false;
  if (name.find("..") != std::string_view::npos) return false;
  // No "/" or "\\" is allowed, so a valid name cannot reach outside the blobs folder.
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool validate_export_drafts(const Json& drafts) {
  if (!drafts.is_array()) return false;
  for (const Json& entry : drafts)
    if (!valid_draft_entry(entry)) return false;
  return true;
}

// The type and count checks run before any entry is walked, so an over-long array is refused
// without checking each entry.
bool validate_export_manifest(const Json& manifest) {
  if (!manifest.is_object()) return false;
  const Json* format = member(manifest, "format");
  if (!format || !format->is_string() || format->get_ref<const std::string&>() != kFormat)
    return false;
  const Json* version = member(manifest, "version");
  // The version must be the integer 1; a floating-point 1.0 fails is_number_integer.
  if (!version || !version->is_number_integer() || *version != 1) return false;
  const Json* recent = member(manifest, "recent");
  if (!recent || !recent->is_array()) return false;
  const Json* drafts = member(manifest, "drafts");
  if (!drafts || !drafts->is_array()) return false;
  if (recent->size() > kMaxRecentEntries || drafts->size() > kMaxDraftEntries) return false;
  const Json* settings = member(manifest, "settings");
  if (!settings || !settings->is_object()) return false;
  for (const Json& entry : *recent)
    if (!valid_recent_entry(entry)) return false;
  return validate_export_drafts(*drafts);
}

std::optional<std::string> electron_version_text(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return std::string(first_scalars(value->get_ref<const std::string&>(), kMaxVersionChars));
}

std::optional<PendingImport> check_pending_import(const std::filesystem::path& user_data,
                                                  const std::filesystem::path& app_data) {
  Json state = read_migration_state(app_data);
  // Once an import has been recorded as done, it is never offered again.
  if (const Json* done = member(state, "done"); done && done->is_boolean() && done->get<bool>())
    return std::nullopt;
  // Attempts that are missing or not a count mean none so far.
  const Json* attempts = member(state, "attempts");
  // With kMaxImportOffers at 3, a stored count of 0, 1 or 2 still allows an offer, while 3 or more
  // stops all further offers.
  const std::uint64_t offered = attempts ? json_u64(*attempts).value_or(0) : 0;
  if (offered >= kMaxImportOffers) return std::nullopt;

  const std::filesystem::path folder = export_folder(user_data);
  auto text = read_small_file(folder / "manifest.json", kMaxManifestBytes);
  if (!text) return std::nullopt;
  auto manifest = parse_json(*text);
  if (!manifest || !validate_export_manifest(*manifest)) return std::nullopt;

  // The count grows before the page sees the offer, so an import that fails or is ignored still
  // uses up one of the three starts.
  state["attempts"] = offered + 1;
  write_migration_state(app_data, state);
  // delivered_blobs starts empty and only fills as blobs are handed to the page, so finish_import
  // deletes only those.
  return PendingImport{
      folder, std::move(*text), electron_version_text(member(*manifest, "electronVersion")), {}};
}

}  // namespace oz
