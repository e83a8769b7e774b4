// Signed update packages made in a test: minisign key pairs and signatures
// (made with libsodium as the minisign tool makes them) and gzip-compressed
// tar packages with any members, hostile ones included.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/fd_io.h"

namespace oz::test {

inline std::string to_base64(std::string_view bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

struct SigningKey {
  std::string id = std::string(8, '\0');
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  SigningKey() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  // The Base64 text of the public-key file, as update.json holds it.
  std::string pubkey() const {
    std::string raw = "Ed" + id + std::string(pk.begin(), pk.end());
    return to_base64("untrusted comment: minisign public key\n" + to_base64(raw) + "\n");
  }

  enum class Flaw { none, legacy, global, trusted_comment };

  using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

  // The Base64 text of a signature file for `data` with the trusted comment
  // `comment` ("version:<v>" for a package of version v).
  std::string sign(std::string_view data, std::string comment, Flaw flaw = Flaw::none) const {
    if (flaw != Flaw::legacy) return sign_digest(digest_of(data), std::move(comment), flaw);
    return signature_file("Ed", raw_signature(data), std::move(comment), flaw);
  }
  std::string sign(const Bytes& data, std::string comment, Flaw flaw = Flaw::none) const {
    return sign(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()),
                std::move(comment), flaw);
  }
  // The same for a package known by its BLAKE2b-512 digest.
  std::string sign_digest(const Digest& digest, std::string comment, Flaw flaw = Flaw::none) const {
    return signature_file(
        "ED", raw_signature({reinterpret_cast<const char*>(digest.data()), digest.size()}),
        std::move(comment), flaw);
  }
  static Digest digest_of(std::string_view data) {
    Digest digest{};
    crypto_generichash(digest.data(), digest.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return digest;
  }

 private:
  std::string raw_signature(std::string_view message) const {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk.data());
    return sig;
  }
  std::string signature_file(const char* algorithm, const std::string& sig, std::string comment,
                             Flaw flaw) const {
    std::string global = raw_signature(sig + comment);
    if (flaw == Flaw::global) global[0] = static_cast<char>(global[0] ^ 1);
    if (flaw == Flaw::trusted_comment) comment += " (edited)";
    return to_base64("untrusted comment: signature from minisign secret key\n" +
                     to_base64(algorithm + id + sig) + "\ntrusted comment: " + comment + "\n" +
                     to_base64(global) + "\n");
  }
};

struct Member {
  std::string path;
  std::string content;
  char kind = 'f';  // 'f' file, 'd' folder, 'l' symbolic link, 'h' hard link
  unsigned mode = 0644;
  std::string link;
  // A file that begins with a hole of this many bytes, stored as a sparse
  // member: its content alone takes room in the package.
  std::uint64_t hole = 0;
};

// A gzip-compressed pax archive of the members, written as given.
inline Bytes make_package(const std::vector<Member>& members) {
  std::size_t room = 1 << 20;
  for (const Member& m : members) room += m.content.size() + 4096;
  Bytes buffer(room);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  bool sparse = false;
  for (const Member& m : members) sparse = sparse || m.hole > 0;
  if (sparse) {
    archive_write_set_format_pax(a);
  } else {
    archive_write_set_format_pax_restricted(a);
  }
  archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
  for (const Member& m : members) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.path.c_str());
    archive_entry_set_perm(entry, m.mode);
    if (m.kind == 'd') {
      archive_entry_set_filetype(entry, AE_IFDIR);
    } else if (m.kind == 'l') {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, m.link.c_str());
    } else if (m.kind == 'h') {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, m.link.c_str());
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_size(entry, static_cast<la_int64_t>(m.hole + m.content.size()));
      if (m.hole > 0) {
        archive_entry_sparse_add_entry(entry, static_cast<la_int64_t>(m.hole),
                                       static_cast<la_int64_t>(m.content.size()));
      }
    }
    archive_write_header(a, entry);
    // The writer is handed the hole's zeros too, and leaves them out.
    const std::string zeros(1 << 20, '\0');
    for (std::uint64_t left = m.hole; left > 0;) {
      const std::size_t piece =
          static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
      archive_write_data(a, zeros.data(), piece);
      left -= piece;
    }
    if (m.kind == 'f') archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  buffer.resize(used);
  return buffer;
}

// The package as a download hands it over: a file of its own, unnamed.
inline UpdatePackage package_file(const Bytes& bytes) {
  UniqueFd file(::memfd_create("package", MFD_CLOEXEC));
  if (!file || !write_all(file.get(), bytes.data(), bytes.size())) std::abort();
  return {std::move(file), bytes.size()};
}

}  // namespace oz::test
