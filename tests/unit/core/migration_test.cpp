/*
 * Exercises the one-time import of an exported data folder: validation of manifest.json and of
 * blob names, the attempt counter kept in the migration state file, the claiming of the import by
 * the first window that asks for the manifest, checked reads of blobs, and the success and failure
 * reports made through shell_migration_done. Each case stages files under the fixture's root,
 * starts the shell, then reads back shell() state (pending_import, import_window, whats_new_since,
 * windows) and the files written after flush_setting_files. Document opens queued on a window
 * while the import is pending are held until it reports, then pushed in queue order.
 */
#include "migrate/migration.h"

#include <sys/stat.h>
#include <unistd.h>

#include "fixture.h"
#include "lib/windows.h"

namespace oz::test {
namespace {

constexpr const char* kAppPage = "ostrel://localhost/index.html";

// A valid manifest with two recent entries, the second with a null blob, and two drafts; the tests
// mutate copies of it.
Json manifest() {
  return {{"format", "ostrel-office-migration"},
          {"version", 1},
          {"electronVersion", "3.2.1"},
          {"recent",
           {{{"item", {{"id", "r1"}, {"name", "a.hwp"}}}, {"blob", "recent-01.bin"}},
            {{"item", {{"id", "r2"}}}, {"blob", nullptr}}}},
          {"drafts",
           {{{"meta", {{"id", "d1"}}}, {"blob", "draft-01.bin"}},
            {{"meta", {{"id", "d2"}}}, {"blob", "draft-02.bin"}}}},
          {"settings", {{"ostrel-office.theme", "dark"}}}};
}

class Migration : public Fixture {
 protected:
  // Functions rather than fields because root changes with each fresh(), so each path must be
  // computed for the current case.
  fs::path export_dir() const { return root / "user/Ostrel/migration/electron-export"; }
  fs::path state_file() const { return root / "data/migration-state.json"; }

  // Writes the manifest and the three named blobs, each holding "bytes of " plus its name:
  // recent-01.bin is 9 + 13 = 22 bytes and draft-01.bin is 9 + 12 = 21, the sizes the reads below
  // expect.
  void write_export(const Json& m = manifest()) {
    spit(export_dir() / "manifest.json", m.dump());
    for (const char* blob : {"recent-01.bin", "draft-01.bin", "draft-02.bin"})
      spit(export_dir() / "blobs" / blob, std::string("bytes of ") + blob);
  }
  // Starts with the main window's page loaded.
  void start_loaded() {
    start();
    headless::load_page(a(), "main", kAppPage);
  }
  // Returns the answer as text, "json:" followed by the value or "rejected:" followed by the
  // reason, so answers compare as strings.
  std::string call(const std::string& name, Json args = Json::object(),
                   const std::string& label = "main") {
    return text_of(headless::call(a(), label, name, std::move(args)));
  }
  // Returns the raw Answer, not its text, so a test can take SealedBytes out of it and map the
  // bytes.
  Answer blob(const std::string& name, const std::string& label = "main") {
    return headless::call(a(), label, "shell_migration_blob", {{"name", name}});
  }
  // Creates a document window and loads the app page in it, so the window may call shell commands
  // like main.
  std::string new_window() {
    auto label = create_document_window(core());
    EXPECT_TRUE(label);
    headless::load_page(a(), *label, kAppPage);
    return *label;
  }
};

TEST(MigrationManifest, ValidatesInOrder) {
  // Applies one mutation to a fresh copy of the manifest, so each case differs from the valid one
  // in a single way.
  auto changed = [](auto change) {
    Json m = manifest();
    change(m);
    return m;
  };
  auto entries = [](std::size_t count, const Json& entry) {
    return Json(std::vector<Json>(count, entry));
  };
  const Json recent = {{"item", Json::object()}};
  const Json draft = {{"meta", Json::object()}, {"blob", "x.bin"}};
  // The cases pin the boundaries: recent may hold 64 entries and drafts 2000, one more fails;
  // format must match exactly, so a trailing space fails; version must be the integer 1, so 1.0, 2
  // and "1" fail; a recent blob may be absent or null but must be a plain name; a draft blob must
  // be a string; unknown keys are ignored.
  const std::pair<Json, bool> cases[] = {
      {manifest(), true},
      {changed([](Json& m) { m.erase("electronVersion"); }), true},
      {changed([](Json& m) { m["extra"] = Json::array(); }), true},
      {changed([](Json& m) { m["recent"][0].erase("blob"); }), true},
      {changed([&](Json& m) { m["recent"] = entries(64, recent); }), true},
      {changed([&](Json& m) { m["drafts"] = entries(2000, draft); }), true},
      {changed([&](Json& m) { m["recent"] = entries(65, recent); }), false},
      {changed([&](Json& m) { m["drafts"] = entries(2001, draft); }), false},
      {changed([](Json& m) { m["format"] = "ostrel-office-migration "; }), false},
      {changed([](Json& m) { m["version"] = 1.0; }), false},
      {changed([](Json& m) { m["version"] = 2; }), false},
      {changed([](Json& m) { m["version"] = "1"; }), false},
      {changed([](Json& m) { m["recent"] = Json::object(); }), false},
      {changed([](Json& m) { m.erase("drafts"); }), false},
      {changed([](Json& m) { m["settings"] = Json::array(); }), false},
      {changed([](Json& m) { m["recent"][1]["item"] = "r2"; }), false},
      {changed([](Json& m) { m["recent"][0]["blob"] = "../x.bin"; }), false},
      {changed([](Json& m) { m["recent"][0]["blob"] = 5; }), false},
      {changed([](Json& m) { m["drafts"][1].erase("blob"); }), false},
      {changed([](Json& m) { m["drafts"][1]["blob"] = nullptr; }), false},
      {changed([](Json& m) { m["drafts"][0]["meta"] = Json::array(); }), false},
      {Json::array(), false},
  };
  for (const auto& [m, valid] : cases) EXPECT_EQ(validate_export_manifest(m), valid) << m.dump();
}

TEST(MigrationManifest, BlobNamesAndVersionTexts) {
  // Accepted names end in lower-case ".bin", and the part before it may even be empty; the
  // rejected list covers upper case, a double dot, a space, no extension, a slash, non-ASCII, an
  // over-long name and a trailing newline.
  for (const char* name : {"a.bin", ".bin", "recent-01_x.bin", "A.B-c_9.bin"})
    EXPECT_TRUE(is_valid_blob_name(name)) << name;
  for (const std::string& name :
       {std::string("a.BIN"), std::string("a..b.bin"), std::string("a b.bin"), std::string("bin"),
        std::string("a/b.bin"), std::string("한.bin"), std::string(61, 'x') + ".bin",
        std::string(".bi"), std::string("a.bin\n")})
    EXPECT_FALSE(is_valid_blob_name(name)) << name;
  // A 60-character stem passes while 61 fails above, so the name limit sits between 64 and 65
  // characters.
  EXPECT_TRUE(is_valid_blob_name(std::string(60, 'x') + ".bin"));

  // An over-long string is cut, keeping the prefix and 30 nines; a non-string value or a missing
  // one gives nullopt.
  const Json long_version = "버전" + std::string(40, '9');
  EXPECT_EQ(electron_version_text(&long_version), "버전" + std::string(30, '9'));
  const Json number = 3;
  EXPECT_EQ(electron_version_text(&number), std::nullopt);
  EXPECT_EQ(electron_version_text(nullptr), std::nullopt);
}

// Each case shows how the state file steers the offer: a non-negative integer attempts count is
// raised by one; 3 or more stops the offer, as does done set to true, while a non-boolean done is
// ignored; any other attempts value, or a file that is not a JSON object, restarts the count at 1;
// extra keys are kept and written with sorted keys.
TEST_F(Migration, TheOfferIsCountedAndEndsAfterThreeOrOnceDone) {
  const struct {
    const char* state;  // nullptr: no file
    bool offered;
    Json written;  // the state file afterwards when offered
  } cases[] = {
      {nullptr, true, {{"attempts", 1}}},
      {R"({"attempts":2,"keep":{"b":1,"a":2}})",
       true,
       {{"attempts", 3}, {"keep", {{"a", 2}, {"b", 1}}}}},
      {R"({"attempts":3})", false, nullptr},
      {R"({"attempts":7})", false, nullptr},
      {R"({"done":true})", false, nullptr},
      {R"({"done":"yes","attempts":1})", true, {{"attempts", 2}, {"done", "yes"}}},
      {R"({"attempts":-4})", true, {{"attempts", 1}}},
      {R"({"attempts":2.0})", true, {{"attempts", 1}}},
      {R"({"attempts":"2"})", true, {{"attempts", 1}}},
      {R"(["attempts",2])", true, {{"attempts", 1}}},
      {R"("text")", true, {{"attempts", 1}}},
      {"not json", true, {{"attempts", 1}}},
  };
  for (const auto& c : cases) {
    // A new root for each case, so one case's state file cannot leak into the next.
    fresh();
    write_export();
    if (c.state) spit(state_file(), c.state);
    start();
    // Flushes pending writes so the state file on disk is the one the shell produced.
    flush_setting_files(core());
    auto pending = *shell().pending_import.lock();
    EXPECT_EQ(pending.has_value(), c.offered) << (c.state ? c.state : "no file");
    if (c.offered) {
      // The file is rewritten as compact JSON with sorted keys and a trailing newline.
      EXPECT_EQ(slurp(state_file()), json_text(c.written) + "\n");
      EXPECT_EQ(pending->export_dir, export_dir());
      EXPECT_EQ(pending->manifest, manifest().dump());
      EXPECT_EQ(pending->electron_version, "3.2.1");
    } else {
      // When not offered, the file is left byte for byte as it was, including the unreadable "not
      // json" case's neighbours.
      EXPECT_EQ(slurp(state_file()), c.state);
    }
  }
}

TEST_F(Migration, AnExportThatCannotBeUsedIsNotOfferedAndNothingIsWritten) {
  std::string ill_formed = manifest().dump();
  // 0xFF never occurs in valid UTF-8, so the manifest stays well-formed JSON apart from its
  // encoding.
  ill_formed.replace(ill_formed.find("3.2.1"), 5, "3.2\xff");
  Json no_format = manifest();
  no_format.erase("format");
  // Below the folders of the case at hand: fresh() moves them.
  auto file = [&] { return export_dir() / "manifest.json"; };
  struct Case {
    // Labels the case in failure messages.
    const char* what;
    std::function<void()> prepare;
  } cases[] = {
      {"no export at all", [] {}},
      {"no format", [&] { write_export(no_format); }},
      {"cut short", [&] { spit(file(), "{\"format\":"); }},
      {"not UTF-8", [&] { spit(file(), ill_formed); }},
      {"a byte-order mark", [&] { spit(file(), "\xEF\xBB\xBF" + manifest().dump()); }},
      {"a folder", [&] { fs::create_directories(file()); }},
      {"a FIFO",
       [&] {
         fs::create_directories(export_dir());
         // A FIFO in place of the manifest must be turned down without start() blocking on it.
         ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    fresh();
    c.prepare();
    start();
    flush_setting_files(core());
    EXPECT_FALSE(*shell().pending_import.lock()) << c.what;
    // An unusable export does not even count as an attempt: no state file is created.
    EXPECT_FALSE(fs::exists(state_file())) << c.what;
  }
}

TEST_F(Migration, TheManifestMayBeEightMebibytesAndNoMore) {
  std::string text = manifest().dump();
  // Padding brings the text to exactly kMaxManifestBytes; the second pass adds one byte, which
  // must stop the offer.
  text.append(kMaxManifestBytes - text.size(), ' ');  // white space after the value is valid
  for (const bool one_more : {false, true}) {
    fresh();
    write_export();
    spit(export_dir() / "manifest.json", one_more ? text + " " : text);
    start();
    EXPECT_EQ(shell().pending_import.lock()->has_value(), !one_more);
  }
}

TEST_F(Migration, TheFirstWindowToAskClaimsTheImport) {
  write_export();
  start_loaded();
  const std::string second = new_window();
  // Before any window has asked for the manifest, blob reads are refused as coming from the wrong
  // origin.
  EXPECT_EQ(text_of(blob("recent-01.bin")), "rejected:origin");  // not claimed yet
  // The manifest comes back as a JSON string holding the original text; asking again from the
  // claiming window gives the same answer.
  EXPECT_EQ(call("shell_migration_manifest"), "json:" + Json(manifest().dump()).dump());
  EXPECT_EQ(call("shell_migration_manifest"), "json:" + Json(manifest().dump()).dump());
  EXPECT_EQ(*shell().import_window.lock(), "main");

  // A second window gets null, its blob reads are refused and its done report is ignored, so the
  // import stays pending.
  EXPECT_EQ(call("shell_migration_manifest", {}, second), "json:null");
  EXPECT_EQ(text_of(blob("recent-01.bin", second)), "rejected:origin");
  EXPECT_EQ(call("shell_migration_done", {{"ok", false}}, second), "json:null");
  EXPECT_TRUE(shell().pending_import.lock()->has_value());

  // The other window's documents are never held.
  {
    // The windows lock is held only in this block, so it is released before load_page needs the
    // shell again.
    auto windows = shell().windows.lock();
    windows->at(second).queued_opens = {Json{{"id", 2}}};
    windows->at("main").queued_opens = {Json{{"id", 1}}};
  }
  headless::load_page(a(), second, kAppPage);
  headless::load_page(a(), "main", kAppPage);  // a second load of the import window
  // Each window's queued open is delivered on its load: the second window's never waited on the
  // import.
  EXPECT_EQ(headless::window(a(), second)->evaluated.back(), push_script("open", {{"id", 2}}));
  EXPECT_EQ(headless::window(a(), "main")->evaluated.back(), push_script("open", {{"id", 1}}));
}

// Sets up every kind of entry a blob name may resolve to: a link leading outside the folder, a
// link inside it, a folder, a FIFO and an empty file.
TEST_F(Migration, BlobsAreCheckedThenReadWhole) {
  write_export();
  const fs::path blobs = export_dir() / "blobs";
  spit(root / "outside.bin", "outside");
  fs::create_symlink(root / "outside.bin", blobs / "link-out.bin");
  fs::create_symlink(blobs / "recent-01.bin", blobs / "link-in.bin");
  fs::create_directories(blobs / "folder.bin");
  ASSERT_EQ(::mkfifo((blobs / "pipe.bin").c_str(), 0600), 0);
  spit(blobs / "empty.bin", "");
  start_loaded();
  ASSERT_NE(call("shell_migration_manifest"), "json:null");

  // "bytes:N" gives the length read; names are checked before lookup, a link is followed only if
  // it stays inside the blobs folder, and anything not a regular file is refused on size.
  const std::pair<std::string, std::string> cases[] = {
      {"recent-01.bin", "bytes:22"},     {"link-in.bin", "bytes:22"},
      {"empty.bin", "bytes:0"},          {"missing.bin", "rejected:none"},
      {"link-out.bin", "rejected:path"}, {"folder.bin", "rejected:size"},
      {"pipe.bin", "rejected:size"},     {"../manifest.bin", "rejected:name"},
      {"a b.bin", "rejected:name"},      {"x.BIN", "rejected:name"},
  };
  for (const auto& [name, answer] : cases) EXPECT_EQ(text_of(blob(name)), answer) << name;
  // The answer's bytes can be mapped and hold the whole blob, not only a count.
  auto mapped = std::get<SealedBytes>(blob("draft-02.bin")).map();
  ASSERT_TRUE(mapped);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(mapped->data), mapped->size),
            "bytes of draft-02.bin");
  ::chmod((blobs / "draft-01.bin").c_str(), 0);
  // A process with effective uid 0 can read a file with no permissions, so the refusal is only
  // expected for others.
  if (::geteuid() != 0) {  // root reads it all the same
    EXPECT_EQ(text_of(blob("draft-01.bin")), "rejected:read");
  }

  // With the blobs folder gone nothing resolves.
  fs::rename(blobs, export_dir() / "gone");
  // Once the folder is gone every name answers as missing, not as a read failure.
  EXPECT_EQ(text_of(blob("recent-01.bin")), "rejected:none");
}

TEST_F(Migration, ABlobMayBeThreeHundredMebibytesAndNoMore) {
  write_export();
  const fs::path big = export_dir() / "blobs/big.bin";
  start_loaded();
  ASSERT_NE(call("shell_migration_manifest"), "json:null");
  for (const bool one_more : {false, true}) {
    { std::ofstream(big, std::ios::binary); }
    // Exactly kMaxBlobBytes is read in full; one byte more is refused on size.
    fs::resize_file(big, kMaxBlobBytes + (one_more ? 1 : 0));  // sparse: no disk needed
    EXPECT_EQ(text_of(blob("big.bin")),
              one_more ? "rejected:size" : "bytes:" + std::to_string(kMaxBlobBytes));
  }
}

// Traces a successful import end to end: the manifest is claimed before the page loads, so opens
// queued on main are held; blobs the page read are removed, the export folder is renamed with
// ".imported", the state records done and the export's electronVersion, and What's New is set to
// that version.
TEST_F(Migration, ASuccessfulImportIsRecordedAndCleanedUp) {
  write_export();
  start();
  // The import script asks for the manifest while the page is still loading.
  ASSERT_NE(call("shell_migration_manifest"), "json:null");
  shell().windows.lock()->at("main").queued_opens = {Json{{"id", 1}}, Json{{"id", 2}}};
  headless::load_page(a(), "main", kAppPage);
  // The import is pending and claimed by main, so its queued opens are not pushed on this load.
  EXPECT_TRUE(headless::window(a(), "main")->evaluated.empty());

  // The page read two blobs; it skipped the draft whose blob it could not get.
  ASSERT_EQ(text_of(blob("recent-01.bin")), "bytes:22");
  ASSERT_EQ(text_of(blob("draft-01.bin")), "bytes:21");
  EXPECT_EQ(call("shell_migration_done", {{"ok", true}}), "json:null");

  flush_setting_files(core());
  EXPECT_EQ(slurp(state_file()),
            R"({"attempts":1,"done":true,"electronVersion":"3.2.1","from":"electron"})"
            "\n");
  // The export is renamed beside its old place instead of deleted.
  const fs::path imported = export_dir().parent_path() / "electron-export.imported";
  EXPECT_FALSE(fs::exists(export_dir()));
  EXPECT_TRUE(fs::exists(imported / "manifest.json"));
  std::vector<std::string> kept;
  for (const auto& entry : fs::directory_iterator(imported / "blobs"))
    kept.push_back(entry.path().filename());
  // Only the unread draft blob survives in the renamed folder.
  EXPECT_EQ(kept, std::vector<std::string>{"draft-02.bin"});
  EXPECT_EQ(*shell().whats_new_since.lock(), "3.2.1");
  EXPECT_FALSE(*shell().pending_import.lock());
  // After success nothing is pending: the manifest answers null and blobs resolve to nothing.
  EXPECT_EQ(call("shell_migration_manifest"), "json:null");
  EXPECT_EQ(text_of(blob("draft-02.bin")), "rejected:none");

  // The page reloads: the documents that waited open, then What's New.
  headless::load_page(a(), "main", kAppPage);
  // Held opens go out in queue order, then the What's New push carrying the imported version.
  EXPECT_EQ(
      headless::window(a(), "main")->evaluated,
      (std::vector<std::string>{push_script("open", {{"id", 1}}), push_script("open", {{"id", 2}}),
                                push_script("whatsnew", {{"since", "3.2.1"}})}));

  // A second report changes nothing, and the import is never offered again.
  EXPECT_EQ(call("shell_migration_done", {{"ok", true}}), "json:null");
  fresh();
  write_export();
  // done true in the state file stops the offer even though an export is present again.
  spit(state_file(), R"({"attempts":1,"done":true})");
  start();
  EXPECT_FALSE(*shell().pending_import.lock());
}

// With every blob read the renamed export has no blobs folder at all, and with no electronVersion
// the state records none and What's New falls back to "0.0.0".
TEST_F(Migration, AnImportWithEveryBlobTakenLeavesNoBlobsFolder) {
  Json m = manifest();
  m.erase("electronVersion");
  write_export(m);
  start_loaded();
  ASSERT_NE(call("shell_migration_manifest"), "json:null");
  for (const char* name : {"recent-01.bin", "draft-01.bin", "draft-02.bin"})
    ASSERT_EQ(text_of(blob(name)).substr(0, 6), "bytes:");
  EXPECT_EQ(call("shell_migration_done", {{"ok", true}}), "json:null");
  const fs::path imported = export_dir().parent_path() / "electron-export.imported";
  EXPECT_TRUE(fs::exists(imported / "manifest.json"));
  EXPECT_FALSE(fs::exists(imported / "blobs"));
  flush_setting_files(core());
  // A missing key and an explicit null both compare equal to null here.
  EXPECT_EQ(parse_json(slurp(state_file())).value()["electronVersion"], nullptr);
  EXPECT_EQ(*shell().whats_new_since.lock(), "0.0.0");
}

TEST_F(Migration, AThirdFailedAttemptStopsTheOffers) {
  // The state file text is copied from one run into the next fresh root, standing for restarts of
  // the shell.
  std::string state;  // carried from one run to the next
  for (int attempt = 1; attempt <= 4; ++attempt) {
    fresh();
    write_export();
    if (!state.empty()) spit(state_file(), state);
    start_loaded();
    // Three failed runs leave attempts at 3, so the fourth run offers nothing.
    if (attempt == 4) {
      EXPECT_FALSE(*shell().pending_import.lock());
      EXPECT_EQ(call("shell_migration_manifest"), "json:null");
      break;
    }
    ASSERT_NE(call("shell_migration_manifest"), "json:null") << attempt;
    shell().windows.lock()->at("main").queued_opens = {Json{{"id", attempt}}};
    ASSERT_EQ(text_of(blob("recent-01.bin")), "bytes:22");
    // The failure delivers the waiting documents at once and keeps the export whole.
    EXPECT_EQ(call("shell_migration_done", {{"ok", false}}), "json:null");
    EXPECT_EQ(headless::window(a(), "main")->evaluated.back(),
              push_script("open", {{"id", attempt}}));
    EXPECT_TRUE(shell().windows.lock()->at("main").queued_opens.empty());
    EXPECT_TRUE(fs::exists(export_dir() / "blobs/recent-01.bin"));
    EXPECT_FALSE(*shell().whats_new_since.lock());
    EXPECT_EQ(call("shell_migration_manifest"), "json:null");  // not again in this run
    flush_setting_files(core());
    // Only the attempts count is written; a failure sets no done flag.
    EXPECT_EQ(slurp(state_file()), "{\"attempts\":" + std::to_string(attempt) + "}\n");
    state = slurp(state_file());
  }
}

}  // namespace
}  // namespace oz::test
