/*
 * Parses and serializes URLs with a character-by-character state machine in the manner of the
 * WHATWG URL standard, limited to ASCII domain names. parse_url cleans the input and then walks it
 * with one State, a shared buffer and a list of path segments. It hands host text to parse_host,
 * which chooses bracketed IPv6, opaque, IPv4 or domain handling. Url::href and Url::origin
 * serialize the result, and path_segments splits a stored path back into segments when the URL
 * serves as a base. All escaping goes through percent_encode with one predicate per encode set.
 */
#include "support/url.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "support/text.h"

namespace oz {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_alpha(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char lower(int c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); }
// Takes an int so that kEof and negative chars, which are bytes of 0x80 and above, never match any
// set.
bool contains(std::string_view set, int c) {
  return c >= 0 && set.find(static_cast<char>(c)) != set.npos;
}

// Percent-encode sets. Each holds every non-ASCII byte, so encoding UTF-8 byte by byte is the
// same as encoding code point by code point.
bool in_c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in_fragment_set(unsigned char b) { return in_c0_control_set(b) || contains(" \"<>`", b); }
bool in_query_set(unsigned char b) { return in_c0_control_set(b) || contains(" \"#<>", b); }
bool in_special_query_set(unsigned char b) { return in_query_set(b) || b == '\''; }
// Each set extends a smaller one, so anything the query set escapes is also escaped by the path,
// userinfo, component and form sets.
bool in_path_set(unsigned char b) { return in_query_set(b) || contains("?^`{}", b); }
bool in_userinfo_set(unsigned char b) { return in_path_set(b) || contains("/:;=@[\\]|", b); }
bool in_component_set(unsigned char b) { return in_userinfo_set(b) || contains("$%&+,", b); }
bool in_form_set(unsigned char b) { return in_component_set(b) || contains("!'()~", b); }

// Escapes use uppercase hex, so a space in the set becomes "%20". Bytes outside the set are copied
// as they are.
void percent_encode(std::string& out, unsigned char b, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (in_set(b)) {
    out.push_back('%');
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  } else {
    out.push_back(static_cast<char>(b));
  }
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// Empty parts are kept and at least one part is always returned: "a..b" gives "a", "", "b", and ""
// gives one empty part. ends_in_number relies on this when it calls parts.back().
std::vector<std::string_view> split(std::string_view text, char at) {
  std::vector<std::string_view> parts;
  for (;;) {
    std::size_t next = text.find(at);
    parts.push_back(text.substr(0, next));
    if (next == text.npos) return parts;
    text.remove_prefix(next + 1);
  }
}

// --- Hosts -------------------------------------------------------------------------------------

using Ipv6 = std::array<std::uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  std::size_t piece = 0, p = 0;
  // compress holds the piece index where "::" stands. Its zeros are produced afterwards by moving
  // the later pieces to the end.
  std::optional<std::size_t> compress;
  auto at = [&](std::size_t i) { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // A leading "::" leaves piece 0 as zero, so the next piece read goes into index 1.
    compress = ++piece;
  }
  while (at(p) != -1) {
    // A ninth piece is rejected before it is read.
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0, length = 0;
    // A piece takes at most four hex digits. In "12345" the fifth digit is neither ":" nor the
    // end, so parsing fails below.
    while (length < 4 && at(p) != -1 && hex_value(in[p]) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(in[p]));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      p -= length;
      int numbers_seen = 0;
      while (at(p) != -1) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen >= 4) return std::nullopt;
          ++p;
        }
        if (!is_digit(at(p))) return std::nullopt;
        int number = -1;
        while (is_digit(at(p))) {
          // number is 0 only once a leading "0" has been read, so "01" fails here while "0" on its
          // own passes.
          if (number == 0) return std::nullopt;  // no leading zeros
          number = (number < 0 ? 0 : number * 10) + (in[p] - '0');
          if (number > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      // The dotted form must end the address.
      break;
    }
    if (at(p) == ':') {
      ++p;
      // A single ":" may not end the address; "1::" is instead read as "::".
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end.
    std::size_t swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps) {
      std::swap(address[piece], address[*compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const Ipv6& address) {
  // The first longest run of two or more zero pieces becomes "::".
  std::size_t best_start = 8, best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t end = i;
    while (end < 8 && address[end] == 0) ++end;
    if (end - i > best_length) best_start = i, best_length = end - i;
    i = end == i ? i + 1 : end;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == best_start) {
      // At the start the run needs both colons; elsewhere the previous piece's colon supplies the
      // first one. The jump past the run can end the loop, so [1,0,0,0,0,0,0,0] prints as [1::].
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int digit = (address[i] >> shift) & 15;
      // Leading zeros of a piece are dropped, but shift 0 always prints its digit, so a zero piece
      // shows as "0".
      if (digit != 0 || started || shift == 0) out.push_back(kHex[digit]), started = true;
    }
    if (i != 7) out.push_back(':');
  }
  return out + "]";
}

// One part of an IPv4 address: decimal, "0x" hex or "0" octal; values past 2^32 saturate since
// they fail anyway.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = hex_value(c);
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), 1ull << 32);
  }
  return value;
}

bool ends_in_number(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  // A trailing dot is ignored, but "" and "." have no number.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  // Besides plain digits, a last label that reads as a hex or octal number also counts. So
  // "example.0x1" goes to parse_ipv4, fails there, and the host is invalid.
  return digits || parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view domain) {
  std::vector<std::string_view> parts = split(domain, '.');
  // A trailing dot is dropped once, as in "1.2.3.4.". An empty part anywhere else makes
  // parse_ipv4_number fail.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  // With n numbers, the last one must fit in 5 - n bytes. "127.1" gives [127, 1]: the 1 fits in
  // three bytes and the 127 is added as the top byte, giving 127.0.0.1.
  std::uint64_t address = numbers.back();
  // The last number fills the bytes the others leave.
  if (address >= 1ull << (8 * (5 - numbers.size()))) return std::nullopt;
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    // Every number except the last must be a single byte.
    if (numbers[i] > 255) return std::nullopt;
    address += numbers[i] << (8 * (3 - i));
  }
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

std::optional<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (char c : input) {
    // Any of these bytes makes the host fail. The explicit length 17 keeps the leading NUL, where
    // a plain string literal would end.
    if (contains(std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17), c)) return std::nullopt;
    // Other bytes are kept, with controls and non-ASCII bytes escaped.
    percent_encode(out, static_cast<unsigned char>(c), in_c0_control_set);
  }
  return out;
}

std::optional<std::string> parse_host(std::string_view input, bool opaque) {
  if (!input.empty() && input.front() == '[') {
    // A lone "[" or a missing "]" fails; serialize_ipv6 puts the brackets back.
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (opaque) return parse_opaque_host(input);
  // Domains are percent-decoded before the check, so "%41" ends up as "a" after lowercasing, and
  // an escaped forbidden byte still fails.
  std::string domain = percent_decode(input);
  // Only ASCII domains: a name that would need IDNA mapping fails (see url.h).
  for (char& c : domain) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x21 || b >= 0x7F || contains("#%/:<>?@[\\]^|", b)) return std::nullopt;
    c = lower(b);
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// --- Paths -------------------------------------------------------------------------------------

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_drive_letter(std::string_view s) { return is_drive_letter(s) && s[1] == ':'; }
bool starts_with_drive_letter(std::string_view s) {
  // The two characters must be followed by the end or by "/", "\", "?" or "#", so "C:x" does not
  // start with a drive letter.
  return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
         (s.size() == 2 || contains("/\\?#", s[2]));
}
// Percent-encoded dots count in either letter case, so "%2E" and ".%2e" are dot segments too.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// --- The parser --------------------------------------------------------------------------------

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

constexpr int kEof = -1;

// Every segment gets a leading "/": segments [a, ""] give "/a/", and no segments give the empty
// path.
std::string join_path(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& segment : segments) out += "/" + segment;
  return out;
}

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

// Schemes with no default port here give nullopt, so the port check in parse_url never drops their
// explicit port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view raw, const Url* base) {
  // Inputs are scalar-value text: invalid UTF-8 reads as U+FFFD, as a browser's decoder reads it.
  std::string text = utf8_lossy(raw);
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string in;
  for (std::size_t i = begin; i < end; ++i)
    if (text[i] != '\t' && text[i] != '\n' && text[i] != '\r') in.push_back(text[i]);

  const auto size = static_cast<std::ptrdiff_t>(in.size());
  // Positions outside the cleaned input read as kEof. Each state therefore sees the end at p ==
  // size, and peeking past it is harmless.
  auto at = [&](std::ptrdiff_t i) {
    return i >= 0 && i < size ? static_cast<unsigned char>(in[static_cast<std::size_t>(i)]) : kEof;
  };
  auto rest = [&](std::ptrdiff_t i) {
    return std::string_view(in).substr(static_cast<std::size_t>(std::min(i, size)));
  };

  Url url;
  std::vector<std::string> path;  // the hierarchical path, joined at the end
  std::string buffer;
  // These flags persist across authority characters. at_sign_seen and password_token_seen track
  // the userinfo, and inside_brackets stops a ":" in an IPv6 host from starting a port.
  bool special = false, at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  State state = State::kSchemeStart;

  auto set_scheme = [&](std::string scheme) {
    url.scheme = std::move(scheme);
    special = is_special_scheme(url.scheme);
  };
  auto shorten_path = [&] {
    if (url.scheme == "file" && path.size() == 1 && is_normalized_drive_letter(path[0])) return;
    if (!path.empty()) path.pop_back();
  };
  auto start_query = [&] {
    url.query = "";
    state = State::kQuery;
  };
  auto start_fragment = [&] {
    url.fragment = "";
    state = State::kFragment;
  };

  // A state that needs the current character read again does --p before the loop's ++p. The loop
  // ends only once the kEof at p == size has been handled and not sent back.
  for (std::ptrdiff_t p = 0;; ++p) {
    const int c = at(p);
    // Ends of the authority and of a path segment; special schemes also take "\".
    const bool slash = c == '/' || (special && c == '\\');
    const bool part_end = c == kEof || slash || c == '?' || c == '#';
    switch (state) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(lower(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(lower(c));
        } else if (c == ':') {
          set_scheme(std::move(buffer));
          buffer.clear();
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (at(p + 1) == '/') {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            // With no "/" after the colon, everything up to "?" or "#" is kept as one opaque
            // string, as in "mailto:a@b".
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: read the whole input again as relative.
          buffer.clear();
          state = State::kNoScheme;
          // Setting p to -1 lets the loop's ++p restart at 0, so the characters taken for a scheme
          // are read again as a relative reference.
          p = -1;
        }
        break;

      case State::kNoScheme:
        // A base with an opaque path only accepts a fragment: "#x" against "mailto:a" works, and
        // any other relative input fails.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path) {
          set_scheme(base->scheme);
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          start_fragment();
        } else {
          state = base->scheme == "file" ? State::kFile : State::kRelative;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(p + 1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelative:
        set_scheme(base->scheme);
        // A leading slash means the authority or path is replaced, so nothing is copied yet.
        // Otherwise the base's authority, path and query are inherited and then trimmed by what
        // follows.
        if (c == '/' || (special && c == '\\')) {
          state = State::kRelativeSlash;
          break;
        }
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
        path = base->path_segments();
        url.query = base->query;
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          url.query.reset();
          shorten_path();
          state = State::kPath;
          --p;
        }
        break;

      case State::kRelativeSlash:
        // For special schemes "\" counts as "/", and a second slash opens a new authority. A
        // single "/x" keeps the base's authority and replaces the whole path.
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --p;
        }
        break;

      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && at(p + 1) == '/') {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        if (c == '@') {
          // Only the last "@" ends the userinfo; earlier ones belong to it.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          // "%" is outside the userinfo set, so an inserted "%40" is kept as written. For "a@b@h",
          // the first "@" gives user "a" and the second turns "b" into "a%40b".
          for (char b : buffer) {
            // Only the first ":" separates the user from the password; later colons are escaped
            // into the password.
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username,
                           static_cast<unsigned char>(b), in_userinfo_set);
          }
          buffer.clear();
        } else if (part_end) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kHost:
        // Bracket tracking stops "[::1]:8080" from splitting at the colons inside the brackets.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, !special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::kPort;
        } else if (part_end) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, !special);
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer.push_back(static_cast<char>(c));
        } else if (part_end) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              // The bound is checked after each digit, so a long run of digits fails before the
              // 32-bit value could wrap.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          // Any other character, such as a letter, makes the port invalid.
          return std::nullopt;
        }
        break;

      case State::kFile:
        set_scheme("file");
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          path = base->path_segments();
          url.query = base->query;
          if (c == '?') {
            start_query();
          } else if (c == '#') {
            start_fragment();
          } else if (c != kEof) {
            url.query.reset();
            // A reference that starts with a drive letter replaces the base path instead of
            // resolving against it.
            if (starts_with_drive_letter(rest(p))) {
              path.clear();
            } else {
              shorten_path();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            std::vector<std::string> base_path = base->path_segments();
            if (!starts_with_drive_letter(rest(p)) && !base_path.empty() &&
                is_normalized_drive_letter(base_path[0])) {
              path.push_back(base_path[0]);
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_drive_letter(buffer)) {
            // "file://C:/": the drive letter stays in the buffer as the first path segment.
            state = State::kPath;
          } else {
            if (!buffer.empty()) {
              url.host = parse_host(buffer, false);
              if (!url.host) return std::nullopt;
              if (*url.host == "localhost") url.host = "";
            }
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::kPathStart:
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        if (part_end) {
          if (is_double_dot(buffer)) {
            shorten_path();
            // A dot segment at the end of the path leaves a trailing slash: "/a/b/.." gives
            // segments [a, ""], which join as "/a/". Before a slash it adds nothing.
            if (!slash) path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) path.emplace_back();
          } else {
            // In the first segment of a file path, "|" becomes ":", so "C|" is stored as "C:".
            if (url.scheme == "file" && path.empty() && is_drive_letter(buffer)) buffer[1] = ':';
            path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') start_query();
          if (c == '#') start_fragment();
        } else {
          // Characters are escaped as they are read. Since "%" is not in the path set, a literal
          // "%2e" reaches the dot checks above unchanged.
          percent_encode(buffer, static_cast<unsigned char>(c), in_path_set);
        }
        break;

      case State::kOpaquePath:
        if (c == '?') {
          start_query();
        } else if (c == '#') {
          start_fragment();
        } else if (c == ' ') {
          // A space just before "?" or "#" is encoded, so the path never ends in a bare space.
          url.path += (at(p + 1) == '?' || at(p + 1) == '#') ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(url.path, static_cast<unsigned char>(c), in_c0_control_set);
        }
        break;

      case State::kQuery:
        if (c == '#') {
          start_fragment();
        } else if (c != kEof) {
          // Special schemes also escape "'" in the query.
          percent_encode(*url.query, static_cast<unsigned char>(c),
                         special ? in_special_query_set : in_query_set);
        }
        break;

      case State::kFragment:
        if (c != kEof)
          percent_encode(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
        break;
    }
    if (p >= size) break;
  }
  // An opaque path was written straight into url.path; otherwise the segments are joined only now.
  if (!url.opaque_path) url.path = join_path(path);
  return url;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    // The userinfo and its "@" appear only when a username or password is set, and an empty
    // password also drops the ":".
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.starts_with("//")) {
    // Without "/." the first empty segment would read back as an empty host.
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::origin() const {
  if (scheme == "blob") {
    // A blob URL carries the address of the page that made it.
    auto inner = parse_url(path);
    // The inner URL is parsed with no base. Only an http or https inner URL gives a real origin;
    // anything else is "null".
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->origin();
    return "null";
  }
  // The origin is the scheme, host and any non-default port; file and all other schemes give
  // "null".
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    return scheme + "://" + *host + (port ? ":" + std::to_string(*port) : "");
  }
  return "null";
}

std::vector<std::string> Url::path_segments() const {
  std::vector<std::string> segments;
  // substr(1) drops the leading "/": "/a/b" gives [a, b] and "/" gives one empty segment, which
  // mirrors how join_path builds paths.
  if (opaque_path || path.empty()) return segments;
  for (std::string_view segment : split(std::string_view(path).substr(1), '/'))
    segments.emplace_back(segment);
  return segments;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" not followed by two hex digits is copied as it is, so "%zz" and a trailing "%4" stay
    // literal. Decoded bytes may form invalid UTF-8.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto encode = [&](std::string_view text) {
    for (char c : text) {
      // Spaces become "+". The form set covers every other byte except letters, digits and "*-._",
      // so only those stay unescaped.
      if (c == ' ') {
        out.push_back('+');
      } else {
        percent_encode(out, static_cast<unsigned char>(c), in_form_set);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out.push_back('&');
    encode(name);
    out.push_back('=');
    encode(value);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  auto decode = [](std::string_view part) {
    std::string plus_as_space(part);
    for (char& c : plus_as_space)
      if (c == '+') c = ' ';
    // Plus signs become spaces before percent-decoding, so "%2B" still decodes to "+". Invalid
    // UTF-8 produced by the escapes reads as U+FFFD.
    return utf8_lossy(percent_decode(plus_as_space));
  };
  for (std::string_view piece : split(text, '&')) {
    // Empty pieces from "&&" or a trailing "&" are skipped, and a piece with no "=" gets an empty
    // value.
    if (piece.empty()) continue;
    std::size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value = equals == piece.npos ? std::string_view() : piece.substr(equals + 1);
    pairs.emplace_back(decode(name), decode(value));
  }
  return pairs;
}

}  // namespace oz
