#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "support/json_text.h"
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
      ASSERT_TRUE(verified) << c.name << ": " << verified.error().message();
      EXPECT_EQ(*verified, "release 0.5.0") << c.name;
    } else {
      ASSERT_FALSE(verified) << c.name;
      EXPECT_NE(verified.error().message().find(c.error), std::string::npos)
          << c.name << ": " << verified.error().message();
    }
  }
  // A global signature that does not match, from a signer of our own.
  SigningKey key;
  EXPECT_TRUE(verify_minisign(key.pubkey(), key.sign(package, "version:1"), data_of(package),
                              package.size()));
  EXPECT_FALSE(verify_minisign(key.pubkey(),
                               key.sign(package, "version:1", SigningKey::Flaw::global),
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

std::string file_text(const UpdatePackage& package) {
  std::string text(package.size, '\0');
  EXPECT_EQ(::pread(package.file.get(), text.data(), text.size(), 0),
            static_cast<ssize_t>(text.size()));
  return text;
}

// The package goes into a file that has no name, and is handed over only once
// its signature verified and named the offered version.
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
  TempFolder dir;
  const fs::path downloads = dir.path() / "cache/downloads";
  const std::string signed_for = key.sign(package, "timestamp:1700000000\tversion:0.5.0");
  struct Case {
    const char* name;
    const char* path;
    std::string signature;
    fs::path folder;
    const char* error;
  } cases[] = {
      {"signed for the version", "/package", signed_for, downloads, nullptr},
      {"another key", "/package", SigningKey().sign(package, "version:0.5.0"), downloads,
       "signature does not verify"},
      {"signed for another version", "/package", key.sign(package, "version:0.4.1"), downloads,
       "signed for version 0.4.1, not for 0.5.0"},
      {"an error page", "/missing", signed_for, downloads,
       "Download request failed with status: 404"},
      {"no download folder", "/package", signed_for, "", "no folder"},
      {"a folder that cannot be made", "/package", signed_for, dir.path() / "file/downloads",
       "file/downloads"},
  };
  spit(dir.path() / "file", "a file where a folder would be");
  for (const Case& c : cases) {
    FoundUpdate update;
    update.version = "0.5.0";
    update.url = server.url(c.path);
    update.signature = c.signature;
    update.pubkey = key.pubkey();
    update.download_folder = c.folder;
    update.allow_loopback_http = true;
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
    auto got = updater_download(update, [&](std::size_t piece, std::optional<std::uint64_t> t) {
      received += piece;
      total = t;
      EXPECT_TRUE(fs::is_empty(downloads)) << c.name << ": the file has no name meanwhile";
    });
    if (c.error) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().message().find(c.error), std::string::npos)
          << c.name << ": " << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->size, package.size());
      EXPECT_EQ(file_text(*got), package);
    }
    if (std::string(c.path) == "/missing") {
      EXPECT_EQ(received, 0u) << "an error page is no progress";
    } else if (!c.folder.empty() && fs::is_directory(c.folder)) {
      EXPECT_EQ(received, package.size()) << c.name;
      EXPECT_EQ(total, package.size()) << c.name;
    }
    EXPECT_TRUE(!fs::exists(downloads) || fs::is_empty(downloads)) << c.name;
  }
}

// The version in the trusted comment, signed with the minisign tool, decides
// what may be installed: check, download and install, as the worker runs them.
TEST(Updater, OnlyAPackageSignedForTheOfferedVersionInstalls) {
  TempFolder dir;
  const fs::path d = dir.path();
  auto run = [&](const std::string& command) {
    return std::system(("cd '" + d.string() + "' && " + command + " >/dev/null 2>&1").c_str());
  };
  ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec"), 0);
  const Bytes package = test::make_package({{"ostrel-zorada", "new program", 'f', 0755}});
  spit(d / "package.tar.gz", std::string(package.begin(), package.end()));
  const std::string pubkey = test::to_base64(slurp(d / "key.pub"));

  ScriptedServer update;
  LocalServer files([&](httplib::Server& s) {
    s.Get("/package.tar.gz", [&](const auto&, auto& res) {
      res.set_content(std::string(package.begin(), package.end()), "application/gzip");
    });
  });
  struct Case {
    const char* offered;
    const char* comment;  // signed with the package
    bool installs;
  } cases[] = {
      {"0.5.0", "version:0.5.0", true},
      {"0.5.0", "timestamp:1700000000\tversion:0.5.0\tfile:package.tar.gz", true},
      {"v0.5.0", "version:v0.5.0", true},
      {"9.9.9", "version:0.4.1", false},
      {"0.5.0", "version:v0.5.0", false},
      {"0.5.0", "version:0.5.0-rc.1", false},
      {"0.5.0", "version:0.5.0+build", false},
      {"0.5.0", "timestamp:1700000000\tfile:package.tar.gz", false},
      {"0.5.0", "release 0.5.0", false},
      {"0.5.0", "Version:0.5.0", false},
      {"0.5.0", "version: 0.5.0", false},
      {"0.5.0", "version:0.5.0 version:0.5.0", false},
      {"0.5.0", "version:0.5.0\tversion:0.4.1", false},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.offered) + " signed as \"" + c.comment + "\"";
    fs::remove(d / "package.tar.gz.minisig");
    ASSERT_EQ(run("minisign -S -s key.sec -m package.tar.gz -t '" + std::string(c.comment) + "'"),
              0)
        << what;
    update.answer(
        200, json_text(Json{{"version", c.offered},
                            {"url", files.url("/package.tar.gz")},
                            {"signature", test::to_base64(slurp(d / "package.tar.gz.minisig"))}}));
    const fs::path app = d / "apps/app";
    fs::remove_all(d / "apps");
    spit(app / "ostrel-zorada", "old program");

    UpdateCheck check = check_of(update.server.url("/check"));
    check.pubkey = pubkey;
    check.download_folder = d / "cache";
    auto found = updater_check(check);
    ASSERT_TRUE(found && *found) << what;
    auto downloaded = updater_download(**found, {});
    if (downloaded) {
      auto installed = install_update_bundle(**found, *downloaded, app, "ostrel-zorada");
      EXPECT_TRUE(installed) << what << ": " << installed.error().message();
    } else {
      EXPECT_NE(downloaded.error().message().find("version"), std::string::npos)
          << what << ": " << downloaded.error().message();
    }
    EXPECT_EQ(downloaded.has_value(), c.installs) << what;
    EXPECT_EQ(slurp(app / "ostrel-zorada"), c.installs ? "new program" : "old program") << what;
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
  // Unpacking stops at the first byte over its limits.
  const std::uint64_t unpacked = 11 + 13 + 8;  // the three files of the good package
  Member hole{"hole", "end"};
  hole.hole = 64 << 20;
  const Bytes sparse = test::make_package(with(hole));
  EXPECT_LT(sparse.size(), 2048u) << "the hole takes no room in the package";
  struct Case {
    const char* name;
    Bytes package;
    bool other_key;
    const char* error;  // nullptr: installed
    UnpackLimits limits = {};
  } cases[] = {
      {"a good package", test::make_package(good), false, nullptr},
      {"just within the size", test::make_package(good), false, nullptr, {.max_bytes = unpacked}},
      {"one byte over the size",
       test::make_package(good),
       false,
       "more than the space",
       {.max_bytes = unpacked - 1}},
      {"a gzip bomb",
       test::make_package(with({"bomb", std::string(64 << 20, '\0')})),
       false,
       "more than the space",
       {.max_bytes = 8 << 20}},
      {"a sparse member", sparse, false, "more than the space", {.max_bytes = 8 << 20}},
      {"no room left on the disk",
       test::make_package(good),
       false,
       "more than the space",
       {.free_reserve = std::numeric_limits<std::uint64_t>::max()}},
      {"just as many members as allowed",
       test::make_package(good),
       false,
       nullptr,
       {.max_entries = good.size()}},
      {"one member too many",
       test::make_package(good),
       false,
       "more than 4 members",
       {.max_entries = good.size() - 1}},
      {"another key", test::make_package(good), true, "signature does not verify"},
      {"a parent path", test::make_package(with({"../escaped", "x"})), false, "leaves the folder"},
      {"a parent path inside", test::make_package(with({"resources/../../escaped", "x"})), false,
       "leaves the folder"},
      {"an absolute path", test::make_package(with({escaped.string(), "x"})), false, "absolute"},
      {"a symbolic link", test::make_package(with({"resources/up", "", 'l', 0777, "../.."})), false,
       "neither a file nor a folder"},
      {"a hard link", test::make_package(with({"again", "", 'h', 0644, "ostrel-zorada"})), false,
       "neither a file nor a folder"},
      {"a member twice", test::make_package(with({"resources/site/index.html", "again"})), false,
       "File exists"},
      {"no program", test::make_package({{"resources/site/index.html", "page"}}), false,
       "holds no program"},
      {"a program that cannot run", test::make_package({{"ostrel-zorada", "program", 'f', 0644}}),
       false, "holds no program"},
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
    update.version = "0.5.0";
    update.pubkey = key.pubkey();
    update.signature = (c.other_key ? SigningKey() : key).sign(c.package, "version:0.5.0");
    auto installed = install_update_bundle(update, test::package_file(c.package), app,
                                           "ostrel-zorada", c.limits);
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
