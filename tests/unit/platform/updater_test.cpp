#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "unit/kit/local_server.h"
#include "unit/kit/update_package.h"

namespace oz {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LocalServer;
using test::Member;
using test::SigningKey;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void spit(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("oz-updater-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

const std::uint8_t* data_of(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The minisign tool's own keys and signatures verify; every kind of tampering fails.
TEST(Updater, MinisignToolSignaturesVerifyAndTamperingFails) {
  TempFolder dir;
  const fs::path d = dir.path();
  auto run = [&](const std::string& command) {
    return std::system(("cd '" + d.string() + "' && " + command + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(run("command -v minisign"), 0) << "minisign is installed by scripts/setup.sh";
  ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0);
  ASSERT_EQ(run("minisign -G -W -p other.pub -s other.sec"), 0);
  const std::string package = "the package\n" + std::string(100000, 'p');
  spit(d / "package.tar.gz", package);
  ASSERT_EQ(run("minisign -S -s key.sec -m package.tar.gz -x package.minisig -t 'release 0.5.0'"),
            0);
  ASSERT_EQ(run("minisign -S -l -s key.sec -m package.tar.gz -x legacy.minisig"), 0);
  ASSERT_EQ(run("minisign -S -s other.sec -m package.tar.gz -x other.minisig"), 0);

  const std::string pubkey = test::to_base64(slurp(d / "key.pub"));
  const std::string signature = slurp(d / "package.minisig");
  std::string edited_comment = signature;
  edited_comment.replace(edited_comment.find("release 0.5.0"), 13, "release 9.9.9");
  std::string flipped = package;
  flipped[5] ^= 0x20;

  struct Case {
    const char* name;
    std::string pubkey;
    std::string signature;
    std::string data;
    const char* error;  // nullptr: verifies
  } cases[] = {
      {"as signed", pubkey, signature, package, nullptr},
      {"a flipped byte", pubkey, signature, flipped, "does not match"},
      {"another key's signature", pubkey, slurp(d / "other.minisig"), package, "another key"},
      {"checked with another key", test::to_base64(slurp(d / "other.pub")), signature, package,
       "another key"},
      {"an edited trusted comment", pubkey, edited_comment, package, "trusted comment"},
      {"a legacy signature", pubkey, slurp(d / "legacy.minisig"), package, "not prehashed"},
      {"no signature", pubkey, "", package, "not a minisign signature"},
      {"a key that is not Base64", "not base64!", signature, package, "not Base64"},
  };
  for (const Case& c : cases) {
    auto verified = verify_minisign(c.pubkey, test::to_base64(c.signature), data_of(c.data),
                                    c.data.size());
    if (c.error == nullptr) {
      EXPECT_TRUE(verified) << c.name << ": " << verified.error().message();
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().message().find(c.error), std::string::npos)
          << c.name << ": " << verified.error().message();
    }
  }
  // A global signature that does not match, from a signer of our own.
  SigningKey key;
  EXPECT_TRUE(verify_minisign(key.pubkey(), key.sign(package), data_of(package), package.size()));
  EXPECT_FALSE(verify_minisign(key.pubkey(), key.sign(package, SigningKey::Flaw::global),
                               data_of(package), package.size()));
}

// An update server whose answer a test sets; it records the paths asked for.
struct ScriptedServer {
  std::mutex mutex;
  int status = 200;
  std::string body;
  std::vector<std::string> paths;
  LocalServer server{[this](httplib::Server& s) {
    s.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex);
      paths.push_back(req.path);
      res.status = status;
      if (status != 204) res.set_content(body, "application/json");
    });
  }};

  void answer(int s, std::string b) {
    std::lock_guard lock(mutex);
    status = s;
    body = std::move(b);
  }
};

UpdateCheck check_of(const std::string& url) {
  UpdateCheck check;
  check.endpoints = {url};
  check.pubkey = "key";
  check.current_version = "0.4.7";
  check.allow_loopback_http = true;
  return check;
}

TEST(Updater, CheckReadsTheReleaseDescription) {
  ScriptedServer update;
  const std::string flat =
      R"({"version":"0.5.0","notes":"<li>Fixes</li>","pub_date":"2024-05-01T00:00:00Z",)"
      R"("url":"https://example.com/p.tar.gz","signature":"c2ln"})";
  const std::string per_platform =
      R"({"version":"v1.0.0","url":"https://example.com/top","signature":"top",)"
      R"("platforms":{"darwin-aarch64":{"url":"https://example.com/mac","signature":"mac"},)"
      R"("linux-x86_64":{"url":"https://example.com/linux","signature":"linux"}}})";
  struct Case {
    int status;
    std::string body;
    std::optional<std::string> url;  // of the update found
    const char* error;               // nullptr: no error
  } cases[] = {
      {204, "", std::nullopt, nullptr},
      {200, flat, "https://example.com/p.tar.gz", nullptr},
      {200, per_platform, "https://example.com/linux", nullptr},
      {200, R"({"version":"0.4.7","url":"u","signature":"s"})", std::nullopt, nullptr},
      {200, R"({"version":"0.4.7-rc.1","url":"u","signature":"s"})", std::nullopt, nullptr},
      {200, R"({"version":"0.4.6","url":"u","signature":"s"})", std::nullopt, nullptr},
      {200, R"({"version":"0.5.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       std::nullopt, "no package for linux-x86_64"},
      {200, R"({"version":"0.5.0","url":"u"})", std::nullopt, "no package"},
      {200, R"({"version":"five","url":"u","signature":"s"})", std::nullopt, "not a semantic"},
      {200, "<html>", std::nullopt, "JSON"},
      {404, "{}", std::nullopt, "status 404"},
      {500, flat, std::nullopt, "status 500"},
  };
  const std::string endpoint =
      update.server.url("/u/{{target}}/{{arch}}/{{current_version}}/{{bundle_type}}");
  for (const Case& c : cases) {
    update.answer(c.status, c.body);
    auto found = updater_check(check_of(endpoint));
    if (c.error) {
      ASSERT_FALSE(found) << c.body;
      EXPECT_NE(found.error().message().find(c.error), std::string::npos)
          << c.body << ": " << found.error().message();
      continue;
    }
    ASSERT_TRUE(found) << c.body << ": " << found.error().message();
    ASSERT_EQ(found->has_value(), c.url.has_value()) << c.body;
    if (c.url) {
      EXPECT_EQ((*found)->url, *c.url);
    }
  }
  EXPECT_EQ(update.paths.front(), "/u/linux/x86_64/0.4.7/tar.gz");

  update.answer(200, flat);
  auto found = updater_check(check_of(endpoint));
  ASSERT_TRUE(found && *found);
  const FoundUpdate& u = **found;
  EXPECT_EQ(u.version, "0.5.0");
  EXPECT_EQ(u.notes, "<li>Fixes</li>");
  EXPECT_EQ(u.pub_date, "2024-05-01T00:00:00Z");
  EXPECT_EQ(u.signature, "c2ln");
  EXPECT_EQ(u.pubkey, "key");
  EXPECT_TRUE(u.allow_loopback_http);

  // Plain http only where the check allows it.
  UpdateCheck plain = check_of(endpoint);
  plain.allow_loopback_http = false;
  auto refused = updater_check(plain);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("https"), std::string::npos);
}

TEST(Updater, ACheckEndsAtItsTimeOut) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  LocalServer server([&](httplib::Server& s) {
    s.Get("/stalled", [&](const auto&, auto& res) {
      std::unique_lock lock(mutex);
      released.wait_for(lock, 10s, [&] { return release; });
      res.status = 204;
    });
  });
  UpdateCheck check = check_of(server.url("/stalled"));
  check.timeout = 1s;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(updater_check(check));
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 1500ms);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
}

TEST(Updater, ADownloadIsReturnedOnlyOnceItsSignatureVerifies) {
  SigningKey key;
  const std::string package(300000, 'z');
  LocalServer server([&](httplib::Server& s) {
    s.Get("/package", [&](const auto&, auto& res) { res.set_content(package, "a/b"); });
    s.Get("/missing", [](const auto&, auto& res) {
      res.status = 404;
      res.set_content(std::string(100000, 'e'), "text/html");
    });
  });
  struct Case {
    const char* path;
    std::string signature;
    const char* error;
  } cases[] = {
      {"/package", key.sign(package), nullptr},
      {"/package", SigningKey().sign(package), "signature does not verify"},
      {"/missing", key.sign(package), "Download request failed with status: 404"},
  };
  for (const Case& c : cases) {
    FoundUpdate update;
    update.url = server.url(c.path);
    update.signature = c.signature;
    update.pubkey = key.pubkey();
    update.allow_loopback_http = true;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    auto bytes = updater_download(update, [&](std::size_t piece, std::optional<std::uint64_t> t) {
      received += piece;
      total = t;
    });
    if (c.error) {
      ASSERT_FALSE(bytes) << c.path;
      EXPECT_NE(bytes.error().message().find(c.error), std::string::npos)
          << bytes.error().message();
    } else {
      ASSERT_TRUE(bytes) << bytes.error().message();
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), package);
    }
    if (std::string(c.path) == "/missing") {
      EXPECT_EQ(received, 0u) << "an error page is no progress";
    } else {
      EXPECT_EQ(received, package.size());
      EXPECT_EQ(total, package.size());
    }
  }
}

std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string line = fs::relative(entry.path(), folder).string();
    if (entry.is_regular_file()) line += "=" + slurp(entry.path());
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Updater, InstallSwapsTheFolderInOrLeavesItAsItWas) {
  SigningKey key;
  const Member program{"./ostrel-zorada", "new program", 'f', 0755};
  const std::vector<Member> good = {
      {"./", "", 'd', 0755},
      program,
      {"./webext/", "", 'd', 0755},
      {"./webext/ostrel-webext.so", "new extension"},
      {"resources/site/index.html", "new page"},
  };
  auto with = [&](Member extra) {
    auto members = good;
    members.push_back(std::move(extra));
    return members;
  };
  TempFolder dir;
  const fs::path escaped = dir.path() / "escaped";
  struct Case {
    const char* name;
    Bytes package;
    bool other_key;
    const char* error;  // nullptr: installed
  } cases[] = {
      {"a good package", test::make_package(good), false, nullptr},
      {"another key", test::make_package(good), true, "signature does not verify"},
      {"a parent path", test::make_package(with({"../escaped", "x"})), false, "leaves the folder"},
      {"a parent path inside", test::make_package(with({"resources/../../escaped", "x"})), false,
       "leaves the folder"},
      {"an absolute path", test::make_package(with({escaped.string(), "x"})), false, "absolute"},
      {"a symbolic link", test::make_package(with({"resources/up", "", 'l', 0777, "../.."})),
       false, "neither a file nor a folder"},
      {"a hard link", test::make_package(with({"again", "", 'h', 0644, "ostrel-zorada"})), false,
       "neither a file nor a folder"},
      {"a member twice", test::make_package(with({"resources/site/index.html", "again"})), false,
       "File exists"},
      {"no program", test::make_package({{"resources/site/index.html", "page"}}), false,
       "holds no program"},
      {"a program that cannot run",
       test::make_package({{"ostrel-zorada", "program", 'f', 0644}}), false, "holds no program"},
      {"not an archive", Bytes(5000, 'x'), false, "cannot be unpacked"},
  };
  for (const Case& c : cases) {
    const fs::path apps = dir.path() / "apps";
    const fs::path app = apps / "Ostrel Zorada";
    fs::remove_all(apps);
    spit(app / "ostrel-zorada", "old program");
    fs::permissions(app / "ostrel-zorada", fs::perms::owner_all);
    spit(app / "resources/site/index.html", "old page");
    const auto before = listing(app);

    FoundUpdate update;
    update.pubkey = key.pubkey();
    update.signature = (c.other_key ? SigningKey() : key).sign(c.package);
    auto installed = install_update_bundle(update, c.package, app, "ostrel-zorada");
    // Nothing is left beside the folder, and nothing outside it was written.
    EXPECT_EQ(listing(apps).size(), listing(app).size() + 1) << c.name;
    EXPECT_FALSE(fs::exists(escaped)) << c.name;
    if (c.error) {
      ASSERT_FALSE(installed) << c.name;
      EXPECT_NE(installed.error().message().find(c.error), std::string::npos)
          << c.name << ": " << installed.error().message();
      EXPECT_EQ(listing(app), before) << c.name;
      continue;
    }
    ASSERT_TRUE(installed) << c.name << ": " << installed.error().message();
    EXPECT_EQ(listing(app), (std::vector<std::string>{
                                "ostrel-zorada=new program", "resources", "resources/site",
                                "resources/site/index.html=new page", "webext",
                                "webext/ostrel-webext.so=new extension"}));
    struct stat st {};
    ASSERT_EQ(stat((app / "ostrel-zorada").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
}

}  // namespace
}  // namespace oz
