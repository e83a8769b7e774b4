// The update service, the same for every backend: the check of an update
// endpoint and the download of a package over the HTTP client into an unnamed
// file, minisign signatures on libsodium, and the install of a
// gzip-compressed tar (read by libarchive) over the application folder.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <mutex>

#include "platform/platform.h"
#include "support/crypto.h"
#include "support/fd_io.h"
#include "support/files.h"
#include "support/json_text.h"
#include "support/semver.h"
#include "support/text.h"
#include "support/unique_fd.h"

namespace oz {

namespace {

// Checks update endpoints for a newer release, downloads its package and installs it over the
// application folder, verifying minisign signatures with libsodium. The FoundUpdate built by
// updater_check carries the URL, signature, key and version as written into updater_download and
// then install_update_bundle, in that order. A download streams into an unnamed file and is hashed
// with BLAKE2b-512 as it arrives. It is accepted only with a prehashed signature of that digest
// whose trusted comment names the version. The install hashes the same file again, unpacks its
// gzip tar beside the application folder within limits, and swaps the folders by rename.
constexpr auto kCheckTimeout = std::chrono::minutes(1);
// A release description larger than 1 << 20 = 1048576 bytes is not taken; a package may reach 512
// << 20 bytes, that is 512 MiB.
constexpr std::uint64_t kReleaseLimit = 1u << 20;
constexpr std::uint64_t kPackageLimit = 512ull << 20;
// A download fails once no data has arrived for 30 seconds, however long it has run in all.
constexpr auto kStallLimit = std::chrono::seconds(30);

// These texts fill the endpoint placeholders and form the key of this platform's entry under
// "platforms".
constexpr std::string_view kTarget = "linux";
#if defined(__x86_64__)
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#else
#error "no update platform name for this processor"
#endif
constexpr std::string_view kBundleType = "tar.gz";

// For example "linux-x86_64" on an x86_64 build, matched exactly against the keys of "platforms".
std::string platform_key() { return std::string(kTarget) + "-" + std::string(kArch); }

// Every occurrence of each placeholder is replaced; for example
// "/{{target}}/{{arch}}/{{current_version}}" with version 1.2.0 becomes "/linux/x86_64/1.2.0" on
// x86_64.
std::string fill_endpoint(std::string url, const std::string& current_version) {
  url = replace_all(std::move(url), "{{current_version}}", current_version);
  url = replace_all(std::move(url), "{{target}}", kTarget);
  url = replace_all(std::move(url), "{{arch}}", kArch);
  return replace_all(std::move(url), "{{bundle_type}}", kBundleType);
}

std::optional<SemVer> release_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  return SemVer::parse(text);
}

// The update a release description offers, or nullopt when it is not newer.
Result<std::optional<FoundUpdate>> read_release(std::string_view body, const UpdateCheck& check) {
  auto release = parse_json(body);
  if (!release || !release->is_object())
    return unexpected("the update endpoint did not answer with a JSON object");
  auto version = string_member(*release, "version");
  if (!version) return unexpected("the release description has no version");
  auto offered = release_version(*version);
  if (!offered) return unexpected("the release version is not a semantic version: " + *version);
  auto running = SemVer::parse(check.current_version);
  if (!running) return unexpected("the running version is not a semantic version");
  // Only strictly greater precedence is an update: an offered 1.4.0 against a running 1.4.0
  // answers nullopt, not an error.
  if (compare_precedence(*offered, *running) != std::strong_ordering::greater) return std::nullopt;

  // The release object itself serves as the package unless this platform has an entry. An entry
  // replaces it whole, so an entry with a url but no signature fails rather than borrowing the
  // top-level signature.
  const Json* package = &*release;
  auto platforms = release->find("platforms");
  if (platforms != release->end() && platforms->is_object()) {
    auto own = platforms->find(platform_key());
    if (own != platforms->end()) package = &*own;
  }
  auto url = string_member(*package, "url");
  auto signature = string_member(*package, "signature");
  if (!url || !signature)
    return unexpected("the release description has no package for " + platform_key());

  FoundUpdate found;
  // The version keeps its text as written, including any 'v'; check_signed_version compares the
  // trusted comment against exactly this text.
  found.version = *version;
  found.notes = string_member(*release, "notes");
  found.pub_date = string_member(*release, "pub_date");
  found.url = *url;
  found.signature = *signature;
  // The key, download folder and loopback flag are copied from the check, so download and install
  // need only the FoundUpdate.
  found.pubkey = check.pubkey;
  found.download_folder = check.download_folder;
  found.allow_loopback_http = check.allow_loopback_http;
  return found;
}

// Any 2xx status counts as success; updater_check handles 204 before this test.
bool success(long status) { return status >= 200 && status < 300; }

// --- minisign

bool sodium_ready() {
  // The function-local static runs sodium_init once, even with several threads, and caches whether
  // it succeeded.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Outer white space is trimmed before decoding. The buffer of size / 4 * 3 + 3 bytes bounds the
// decoded length; 12 characters give 12 bytes for at most 9. No characters are ignored, so
// decoding that stops before the end, as at an inner line break, yields nullopt.
std::optional<std::string> from_base64(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &size, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

// The lines of a key or signature file, without line ends; empty lines at the end dropped.
std::vector<std::string> text_lines(std::string_view text) {
  // For example "a\r\nb\n\n" gives "a", "b" and "", and the trailing empty line is then dropped,
  // leaving two lines.
  std::vector<std::string> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// The 8-byte key id that signatures must name, and the 32-byte Ed25519 public key.
struct MinisignKey {
  std::string id;  // 8 bytes
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

// The key text is Base64 twice: the outer text decodes to the comment and key lines, and the key
// line decodes to 2 + 8 + 32 = 42 bytes: "Ed", the id, the key.
Result<MinisignKey> read_public_key(std::string_view base64) {
  auto text = from_base64(base64);
  if (!text) return unexpected("the public key is not Base64");
  auto lines = text_lines(*text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted))
    return unexpected("the public key is not a minisign public key");
  auto raw = from_base64(lines[1]);
  if (!raw || raw->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || !raw->starts_with("Ed"))
    return unexpected("the public key is not a minisign Ed25519 key");
  MinisignKey key;
  key.id = raw->substr(2, 8);
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

const unsigned char* bytes_of(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// The BLAKE2b-512 of a package, which a prehashed signature signs.
using PackageDigest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

class PackageHash {
 public:
  PackageHash() {
    sodium_ready();  // picks the fastest implementation
    // An unkeyed hash with the 64-byte maximum output, which the prehashed minisign form signs.
    crypto_generichash_init(&state_, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  void add(const void* data, std::size_t size) {
    crypto_generichash_update(&state_, static_cast<const unsigned char*>(data), size);
  }
  PackageDigest digest() {
    PackageDigest out{};
    crypto_generichash_final(&state_, out.data(), out.size());
    return out;
  }

 private:
  crypto_generichash_state state_;
};

// Checks the signature of a package by its digest; answers the verified trusted comment.
Result<std::string> verify_digest(std::string_view pubkey, std::string_view signature,
                                  const PackageDigest& digest) {
  // A signature file has four lines: an untrusted comment, the signature line, the trusted
  // comment, and the global signature.
  if (!sodium_ready()) return unexpected("the signature library could not be started");
  auto key = read_public_key(pubkey);
  OZ_RETURN_IF_FAILED(key);
  auto text = from_base64(signature);
  if (!text) return unexpected("the signature is not Base64");
  auto lines = text_lines(*text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return unexpected("the signature is not a minisign signature");
  auto raw = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  // The signature line decodes to 2 + 8 + 64 = 74 bytes (algorithm, key id, signature), and the
  // global signature to 64 bytes.
  if (!raw || raw->size() != 2 + 8 + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES) {
    return unexpected("the signature is not a minisign signature");
  }
  // "Ed" marks a signature of the package bytes themselves, which is refused; only "ED", a
  // signature of the BLAKE2b-512 digest, passes.
  if (raw->starts_with("Ed")) return unexpected("the signature is not prehashed");
  if (!raw->starts_with("ED")) return unexpected("the signature has an unknown algorithm");
  if (raw->substr(2, 8) != key->id) return unexpected("the package was signed with another key");

  const std::string sig = raw->substr(10);
  if (crypto_sign_verify_detached(bytes_of(sig), digest.data(), digest.size(), key->key.data()) !=
      0) {
    return unexpected("the signature does not match the package");
  }
  std::string comment = lines[2].substr(kTrusted.size());
  const std::string signed_comment = sig + comment;
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment),
                                  signed_comment.size(), key->key.data()) != 0) {
    return unexpected("the signature of the trusted comment does not verify");
  }
  return comment;
}

// The trusted comment must name the offered version, once.
Result<void> check_signed_version(std::string_view comment, std::string_view version) {
  // The comment is split on blanks, and each field starting with "version:" is taken. For
  // "file:app.tar.gz version:v1.4.0", signed_for is "v1.4.0", which matches only a release written
  // "v1.4.0", not "1.4.0". Two version fields are refused even when they agree.
  constexpr std::string_view kField = "version:";
  constexpr std::string_view kBlanks = " \t\v\f\r";
  std::optional<std::string_view> signed_for;
  while (!comment.empty()) {
    const std::size_t start = comment.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) break;
    comment.remove_prefix(start);
    // Without a further blank, find_first_of gives npos and the field runs to the end of the
    // comment.
    const std::string_view field = comment.substr(0, comment.find_first_of(kBlanks));
    comment.remove_prefix(field.size());
    if (!field.starts_with(kField)) continue;
    if (signed_for) return unexpected("the signature names more than one version");
    signed_for = field.substr(kField.size());
  }
  if (!signed_for) return unexpected("the signature names no version");
  if (*signed_for != version) {
    return unexpected("the package was signed for version " + std::string(*signed_for) +
                      ", not for " + std::string(version));
  }
  return {};
}

// Used both after a download and again at install, each time with the key and version stored in
// the FoundUpdate.
Result<void> verify_package(const FoundUpdate& update, const PackageDigest& digest) {
  auto comment = verify_digest(update.pubkey, update.signature, digest);
  if (!comment)
    return unexpected("the package signature does not verify: " + comment.error().message());
  return check_signed_version(*comment, update.version);
}

// A file in `folder` that has no name, so that nobody else can open it; where
// the file system has no unnamed files, a fresh name removed at once.
Result<UniqueFd> unnamed_file(const std::filesystem::path& folder) {
  // With O_TMPFILE the file never has a directory entry, and O_EXCL keeps it from ever being
  // linked into one. EOPNOTSUPP means the file system lacks this, and EISDIR means the kernel
  // does.
  if (folder.empty()) return unexpected("there is no folder to download to");
  if (auto made = create_folders(folder); !made) return unexpected(made.error());
  UniqueFd file(::open(folder.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600));
  if (file) return file;
  if (errno != EOPNOTSUPP && errno != EISDIR)
    return unexpected(errno_error("the download file cannot be made in " + folder.string()));
  const std::filesystem::path named = folder / (".download-" + random_hex(8));
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing file or follow a link
  // at that name. The name is unlinked at once and the descriptor stays usable.
  file.reset(::open(named.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file)
    return unexpected(errno_error("the download file cannot be made in " + folder.string()));
  ::unlink(named.c_str());
  return file;
}

// The digest of a whole file, read from its start.
Result<PackageDigest> file_digest(int fd) {
  // Reads with pread from offset 0, so the descriptor's file position, left at the end by the
  // download, does not matter. It reads 64 KiB at a time until a read returns 0.
  PackageHash hash;
  std::array<char, 1 << 16> buffer;
  for (off_t offset = 0;;) {
    auto n = pread_up_to(fd, buffer.data(), buffer.size(), offset);
    OZ_RETURN_IF_FAILED(n);
    if (*n == 0) return hash.digest();
    hash.add(buffer.data(), *n);
    offset += static_cast<off_t>(*n);
  }
}

}  // namespace

// The same prehashed check as for packages, over data held in memory.
Result<std::string> verify_minisign(std::string_view pubkey, std::string_view signature,
                                    const std::uint8_t* data, std::size_t size) {
  PackageHash hash;
  hash.add(data, size);
  return verify_digest(pubkey, signature, hash.digest());
}

Result<std::optional<FoundUpdate>> updater_check(const UpdateCheck& check) {
  Error last{"no update endpoint is configured"};
  // Endpoints are tried in order. A transport failure, a non-2xx status or a bad description
  // records the error and moves on, so the caller sees only the last endpoint's error, or the
  // initial message when the list is empty.
  for (const std::string& endpoint : check.endpoints) {
    HttpRequest request;
    request.url = fill_endpoint(endpoint, check.current_version);
    request.headers = {{"Accept", "application/json"}};
    // Each endpoint's request gets the configured timeout, or one minute.
    request.timeout = check.timeout.value_or(kCheckTimeout);
    request.max_body = kReleaseLimit;
    request.follow_redirects = true;
    request.allow_loopback_http = check.allow_loopback_http;
    auto answer = http_request(request);
    if (!answer) {
      last = answer.error();
      continue;
    }
    // A 204 ends the check with no update, without asking later endpoints.
    if (answer->status == 204) return std::nullopt;
    if (!success(answer->status)) {
      last = {"the update endpoint answered with status " + std::to_string(answer->status)};
      continue;
    }
    auto found = read_release(answer->body, check);
    if (!found) {
      last = found.error();
      continue;
    }
    // A valid description ends the loop, with an update or with nullopt when the offer is not
    // newer.
    return found;
  }
  return unexpected(last);
}

Result<UpdatePackage> updater_download(const FoundUpdate& update, const DownloadChunk& on_chunk) {
  // The file is made before any network traffic, so an unusable download folder fails without a
  // request.
  auto file = unnamed_file(update.download_folder);
  OZ_RETURN_IF_FAILED(file);
  HttpRequest request;
  request.url = update.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.max_body = kPackageLimit;
  request.stall_limit = kStallLimit;
  request.follow_redirects = true;
  request.allow_loopback_http = update.allow_loopback_http;
  PackageHash hash;
  std::uint64_t size = 0;
  std::optional<Error> write_error;
  long status = 0;
  // Each piece records the status, is written to the file and hashed in the same order, and is
  // counted. A false return stops taking pieces.
  request.on_piece = [&](long piece_status, std::string_view piece,
                         std::optional<std::uint64_t> total) {
    status = piece_status;
    if (!success(status)) return false;  // no need for the rest of an error page
    if (auto written = write_all(file->get(), piece.data(), piece.size()); !written) {
      write_error = written.error();
      return false;
    }
    hash.add(piece.data(), piece.size());
    size += piece.size();
    if (on_chunk) on_chunk(piece.size(), total);
    return true;
  };
  auto answer = http_request(request);
  if (answer) status = answer->status;
  if (status != 0 && !success(status))
    return unexpected("Download request failed with status: " + std::to_string(status));
  if (write_error) return unexpected("the package cannot be written: " + write_error->message());
  OZ_RETURN_IF_FAILED(answer);
  // The digest comes from the streamed pieces, so the file is not read again here. A package whose
  // signature fails is never returned.
  auto verified = verify_package(update, hash.digest());
  OZ_RETURN_IF_FAILED(verified);
  return UpdatePackage{std::move(*file), size};
}

// --- install

namespace {

struct ArchiveFree {
  // Lets unique_ptr close and free the reader on every return path of unpack.
  void operator()(archive* a) const { archive_read_free(a); }
};

// A member's path as its parts; "." parts and empty ones dropped.
Result<std::vector<std::string>> member_parts(std::string_view name) {
  // "./bin//app" gives "bin" and "app"; "a/../b" is refused even though it stays inside; "." or
  // "./" gives no parts, which the caller skips.
  if (name.starts_with('/'))
    return unexpected("the package member " + std::string(name) + " is absolute");
  std::vector<std::string> parts;
  while (!name.empty()) {
    std::size_t slash = name.find('/');
    std::string_view part = name.substr(0, slash);
    if (part == "..")
      return unexpected("the package member " + std::string(name) + " leaves the folder");
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return parts;
}

// Opens the folder `name` in `parent`, making it when missing; never follows a link.
Result<UniqueFd> open_folder(int parent, const std::string& name, mode_t mode) {
  // EEXIST is accepted, so a folder already made for an earlier member's path is reused.
  // O_NOFOLLOW makes a link in the folder's place fail to open instead of being entered.
  if (mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST)
    return unexpected(errno_error("mkdir " + name));
  UniqueFd folder(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return unexpected(errno_error("open " + name));
  return folder;
}

// `left`: the bytes the package may still unpack; nothing is written past it.
Result<void> write_member(archive* reader, int folder, const std::string& name, mode_t mode,
                          std::uint64_t& left) {
  UniqueFd file(
      openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return unexpected(errno_error("create " + name));
  std::array<char, 1 << 16> buffer;
  for (;;) {
    la_ssize_t n = archive_read_data(reader, buffer.data(), buffer.size());
    if (n < 0) return unexpected(archive_error_string(reader));
    if (n == 0) break;
    // The budget is checked before each chunk is written. With 100 bytes left, a 65536-byte chunk
    // is refused and none of it reaches the file.
    if (static_cast<std::uint64_t>(n) > left)
      return unexpected("the package unpacks to more than the space it may take");
    left -= static_cast<std::uint64_t>(n);
    if (auto written = write_all(file.get(), buffer.data(), static_cast<std::size_t>(n)); !written)
      return written;
  }
  if (fchmod(file.get(), mode) != 0) return unexpected(errno_error("chmod " + name));
  if (fsync(file.get()) != 0) return unexpected(errno_error("sync " + name));
  return {};
}

// What the package may unpack into the folder `root`: the limit, and no more
// than leaves the reserve free on its file system.
Result<std::uint64_t> unpack_budget(int root, const UnpackLimits& limits) {
  struct statvfs space {};
  if (fstatvfs(root, &space) != 0) return unexpected(errno_error("statvfs"));
  // f_bavail * f_frsize is the space open to unprivileged writers. With 10 GiB free, a 256 MiB
  // reserve and a 4 GiB limit, the budget is 4 GiB. With 200 MiB free it is 0, and any file with
  // data fails.
  const std::uint64_t free = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
  return std::min(limits.max_bytes, free > limits.free_reserve ? free - limits.free_reserve : 0);
}

Result<void> unpack(int package, int root, const UnpackLimits& limits) {
  auto left = unpack_budget(root, limits);
  OZ_RETURN_IF_FAILED(left);
  // The download left the file position at its end, and libarchive reads from the descriptor's
  // current position.
  if (lseek(package, 0, SEEK_SET) != 0) return unexpected(errno_error("seek"));
  std::unique_ptr<archive, ArchiveFree> reader(archive_read_new());
  if (!reader) return unexpected("the package reader could not be made");
  archive* a = reader.get();
  // Only gzip and tar are enabled, so a package in another format fails at open or at its first
  // header.
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_fd(a, package, 1 << 16) != ARCHIVE_OK)
    return unexpected(archive_error_string(a));
  // Skipped entries count too. The error comes when the header after max_entries members is read;
  // with a limit of 2, the third header fails.
  for (std::uint64_t entries = 0;; ++entries) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return unexpected(archive_error_string(a));
    if (entries == limits.max_entries) {
      return unexpected("the package holds more than " + std::to_string(limits.max_entries) +
                        " members");
    }
    const char* raw_name = archive_entry_pathname(entry);
    const std::string name = raw_name ? raw_name : "";
    auto parts = member_parts(name);
    OZ_RETURN_IF_FAILED(parts);
    // A name with no parts, such as the archive's own ".", adds nothing.
    if (parts->empty()) continue;
    const mode_t type = archive_entry_filetype(entry);
    // Links, devices and fifos are refused. A hard link is tested on its own because its entry may
    // report a regular file type.
    if (archive_entry_hardlink(entry) != nullptr || (type != AE_IFDIR && type != AE_IFREG))
      return unexpected("the package member " + name + " is neither a file nor a folder");
    // The setuid, setgid and sticky bits are dropped from every member.
    const mode_t mode = archive_entry_perm(entry) & 0777;

    // A duplicate of root is walked down the path, so replacing it at each step never closes root
    // itself. Missing intermediate folders are made 0755.
    UniqueFd folder(dup(root));
    if (!folder) return unexpected(errno_error("dup"));
    for (std::size_t i = 0; i + 1 < parts->size(); ++i) {
      auto inner = open_folder(folder.get(), (*parts)[i], 0755);
      OZ_RETURN_IF_FAILED(inner);
      folder = std::move(*inner);
    }
    const std::string& last = parts->back();
    if (type == AE_IFDIR) {
      auto made = open_folder(folder.get(), last, 0700);
      OZ_RETURN_IF_FAILED(made);
      // The owner keeps full access, so later members can still be written inside; a member listed
      // as 0555 ends up 0755.
      if (fchmod(made->get(), mode | 0700) != 0) return unexpected(errno_error("chmod " + name));
    } else if (auto written = write_member(a, folder.get(), last, mode, *left); !written) {
      return written;
    }
  }
}

}  // namespace

Result<void> install_update_bundle(const FoundUpdate& update, const UpdatePackage& package,
                                   const std::filesystem::path& folder,
                                   const std::filesystem::path& executable,
                                   const UnpackLimits& limits) {
  namespace fs = std::filesystem;
  // The package is hashed again from the file rather than relying on the earlier download check.
  auto digest = file_digest(package.file.get());
  if (!digest) return unexpected("the package cannot be read: " + digest.error().message());
  if (auto verified = verify_package(update, *digest); !verified) return verified;
  std::error_code error;
  // canonical resolves links, so the real folder is swapped. An empty file name, as for "/", has
  // no parent to stage beside and is refused.
  const fs::path target = fs::canonical(folder, error);
  if (error || !fs::is_directory(target, error) || target.filename().empty())
    return unexpected("the application folder " + folder.string() + " cannot be used");
  struct stat old_folder {};
  if (stat(target.c_str(), &old_folder) != 0)
    return unexpected(errno_error("stat " + target.string()));
  const fs::path parent = target.parent_path();
  const std::string name = target.filename().string();
  fs::path staging = parent / ("." + name + ".update-" + random_hex(4));
  if (mkdir(staging.c_str(), 0700) != 0)
    return unexpected(errno_error("the new folder cannot be made beside " + target.string()));
  // Each failure after the staging folder exists removes it, so nothing is left beside the
  // application folder.
  auto fail = [&](Error why) -> Result<void> {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
    return unexpected(std::move(why));
  };

  UniqueFd root(open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root) return fail(errno_error("open " + staging.string()));
  if (auto unpacked = unpack(package.file.get(), root.get(), limits); !unpacked)
    return fail({"the package cannot be unpacked: " + unpacked.error().message()});
  struct stat program {};
  // The path is resolved inside the staging folder without following a final link. The program
  // must be a regular file the owner may execute.
  if (fstatat(root.get(), executable.c_str(), &program, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(program.st_mode) || (program.st_mode & S_IXUSR) == 0) {
    return fail({"the package holds no program " + executable.string()});
  }
  // The new folder takes the old folder's mode, including the bits above 0777.
  if (fchmod(root.get(), old_folder.st_mode & 07777) != 0)
    return fail(errno_error("chmod " + staging.string()));
  // Everything unpacked is flushed before the swap, so the swapped-in folder is not half written
  // on disk.
  if (syncfs(root.get()) != 0) return fail(errno_error("sync " + staging.string()));
  root.reset();

  // One atomic exchange where the file system has it, else two renames.
  if (renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    // EINVAL means the file system cannot exchange and ENOSYS that the call is missing; only these
    // fall back to two renames.
    if (errno != EINVAL && errno != ENOSYS)
      return fail(errno_error("the new folder cannot be swapped in"));
    // Between the two renames the application folder is briefly absent from its path.
    fs::path old = parent / ("." + name + ".old-" + random_hex(4));
    if (rename(target.c_str(), old.c_str()) != 0)
      return fail(errno_error("the application folder cannot be moved aside"));
    if (rename(staging.c_str(), target.c_str()) != 0) {
      Error why = errno_error("the new folder cannot be moved in");
      rename(old.c_str(), target.c_str());  // the application back in its place
      return fail(std::move(why));
    }
    staging = std::move(old);
  }
  // Syncs the parent so the renames themselves are durable; a failure here is ignored because the
  // swap is already done.
  UniqueFd parent_fd(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent_fd) fsync(parent_fd.get());
  // The old application, now at the staging name; it may stay if it cannot go.
  std::error_code ignored;
  fs::remove_all(staging, ignored);
  return {};
}

}  // namespace oz
