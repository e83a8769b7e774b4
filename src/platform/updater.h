// The update service (blocking; any thread but the main thread)
//
// The endpoint: "{{current_version}}", "{{target}}" ("linux"), "{{arch}}"
// ("x86_64", "aarch64") and "{{bundle_type}}" ("tar.gz") in its text are
// filled in before it is fetched. Status 204 means no update; any other
// success carries a JSON release description:
//   {"version", "notes", "pub_date", "url", "signature"}
// with "url" and "signature" either at the top or per platform under
// "platforms": {"linux-x86_64": {"url", "signature"}} (the entry of this
// platform wins). Only a version newer than the running one is an update.
//
// Signatures are minisign's: the public key is the Base64 text of a minisign
// public-key file (comment line and key line); "signature" is the Base64
// text of the signature file made for the package (four lines). Only the
// prehashed form ("ED": the Ed25519 signature of the package's BLAKE2b-512)
// is taken, its key id must be the key's, and the global signature over the
// signature and the trusted comment must verify too.
//
// The trusted comment binds the package to its release: of its fields
// (separated by white space) exactly one is "version:<v>", and <v> is the
// release's "version" as written.
//
// A download goes, as it arrives, into an unnamed file in the download folder
// (which only this process holds) and is hashed meanwhile; the signature is
// checked against that hash, and the install unpacks that same file.
//
// The package is a gzip-compressed tar of the contents of the application
// folder (the folder holding the executable, with "webext" and "resources"
// beside it), member names relative to that folder. It may hold folders and
// regular files only; a name that is absolute or has a ".." part is refused.
// Installing verifies the package again, unpacks it into a new folder beside
// the application folder, within the limits of `UnpackLimits`, and swaps the
// two by renames; on any failure the application folder is left as it was
// and nothing is left beside it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"
#include "support/unique_fd.h"

namespace oz {

struct App;  // the running application, defined by the backend

struct FoundUpdate {
  std::string version;  // as the endpoint wrote it
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // the package
  std::string signature;  // Base64 of the minisign signature file
  std::string pubkey;     // the key the check was made with
  std::filesystem::path download_folder;
  bool allow_loopback_http = false;
};

struct UpdateCheck {
  std::vector<std::string> endpoints;  // tried in order until one answers
  std::string pubkey;
  std::string current_version;
  // The whole check; none: one minute.
  std::optional<std::chrono::milliseconds> timeout;
  // Plain http for 127.0.0.1, for the endpoint and the package (tests).
  bool allow_loopback_http = false;
  // Where the package of an update found is downloaded to (made when missing).
  std::filesystem::path download_folder;
};

// A verified package: an unnamed file that no other process can reach.
struct UpdatePackage {
  UniqueFd file;
  std::uint64_t size = 0;
};

// How far an install may unpack a package: at most `max_bytes` in all and no
// more than leaves `free_reserve` bytes free on the file system of the
// application folder, in at most `max_entries` members.
struct UnpackLimits {
  std::uint64_t max_bytes = 4ull << 30;
  std::uint64_t free_reserve = 256ull << 20;
  std::uint64_t max_entries = 100000;
};

// Called for each piece of a download, with the total length when known.
using DownloadChunk = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

// No update (nullopt), an update newer than the running version, or an error.
Result<std::optional<FoundUpdate>> updater_check(const UpdateCheck& check);
// The package, returned only once its signature verified and named the
// update's version. A download has no time limit of its own, but fails when
// nothing arrived for 30 seconds or the package grows over 512 MiB.
Result<UpdatePackage> updater_download(const FoundUpdate& update, const DownloadChunk& on_chunk);
// Verifies the package and installs it over the running application's folder.
Result<void> updater_install(App&, const FoundUpdate& update, const UpdatePackage& package);

// What the backends' `updater_install` do: verifies the package with the
// update's key and version, unpacks it beside `folder`, checks that it holds
// the regular executable file `executable` (relative to the folder) and swaps
// it in.
Result<void> install_update_bundle(const FoundUpdate& update, const UpdatePackage& package,
                                   const std::filesystem::path& folder,
                                   const std::filesystem::path& executable,
                                   const UnpackLimits& limits = {});
// Checks a minisign signature (Base64 texts as above) of `data`; answers the
// verified trusted comment.
Result<std::string> verify_minisign(std::string_view pubkey, std::string_view signature,
                                    const std::uint8_t* data, std::size_t size);

}  // namespace oz
