/*
 * Tests how document-open failures reported by the page are reduced and logged:
 * sanitize_failure_message maps any message to one of a fixed set of texts, sanitize_error_name
 * keeps only listed names, read_open_failure accepts an object or a six-element array, and the
 * shell_log_open_failure command appends one JSON line per accepted record. Lines go to a log
 * under root/logs that moves to a previous file when the next line would pass kOpenLogLimit bytes.
 * The tests check the exact rotation boundary, that a non-regular file in place of the log gets no
 * line and a stderr note instead, without blocking, that concurrent writers lose no line, and that
 * random page texts never reach the file.
 */
#include "open_diagnostics/open_failure_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "fixture.h"
#include "support/unique_fd.h"

namespace oz::test {
namespace {

constexpr const char* kAppPage = "ostrel://localhost/index.html";
// The headless wall clock starts at 1,800,000,000 s.
constexpr const char* kUnixMs = "1800000000000";

// Returns a copy of base with one field set, used to make one field wrong while the rest stay
// valid.
Json with(Json base, const char* key, Json value) {
  base[key] = std::move(value);
  return base;
}

// A valid record in object form; a null wasmBytes is accepted, as the reads below show.
Json record(std::string stage = "loadFile", std::string name = "TypeError",
            std::string message = "boom") {
  return {{"stage", stage},   {"errorName", name},    {"message", message},
          {"inputBytes", 10}, {"wasmBytes", nullptr}, {"elapsedMs", 5}};
}

// Splits on newlines; a trailing newline adds no empty last line, so the count equals the lines
// written.
std::vector<std::string> lines_of(const fs::path& file) {
  std::istringstream in(slurp(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(OpenFailureMessage, FirstMatchingRuleGivesTheText) {
  // Rules run in order and the first match wins: exact texts are compared after trimming Unicode
  // white space, which a zero-width space is not; the generic timeout rule matches the untrimmed
  // start regardless of case, so a leading space makes it miss; memory rules match
  // case-insensitively anywhere; anything else, including an empty text, becomes "Error details
  // omitted".
  const std::pair<std::string, std::string> cases[] = {
      {"unreachable", "WASM unreachable trap"},
      {" \t unreachable\n", "WASM unreachable trap"},
      {"\u3000\u00a0unreachable\u2029", "WASM unreachable trap"},  // Unicode white space
      {"\u200bunreachable", "Error details omitted"},              // not white space
      {"at x: unreachable", "Error details omitted"},
      {"Unreachable", "Error details omitted"},
      {"pageCount=0", "Document has no pages"},
      {"Editor destroyed", "Editor destroyed"},
      {"Request timeout: loadFile", "Request timeout: loadFile"},
      {" Request timeout: pageCount ", "Request timeout: pageCount"},
      {"Request timeout: getPageSvg", "Request timeout: getPageSvg"},
      {"memory access out of bounds", "WASM memory access out of bounds"},
      {"Request timeout: getDocumentState", "Request timeout: getDocumentState"},
      {"Unreachable code should not be executed (at wasm://x)", "WASM unreachable trap"},
      {"  Out of bounds memory access at 0x10", "WASM memory access out of bounds"},
      {"  유효하지 않은 파일입니다: a.hwp  ", "Engine rejected the file as invalid"},
      {"x 유효하지 않은 파일", "Error details omitted"},
      {"wasm: Out Of Memory while parsing", "Memory allocation failed"},
      {"FAILED TO ALLOCATE 12 bytes", "Memory allocation failed"},
      {"Request timeout: save", "Editor request timed out"},
      {"REQUEST TIMEOUT: loadFile", "Editor request timed out"},
      {" request timeout: save", "Error details omitted"},  // only the trimmed tests trim
      {"Request timeout: loadFile now", "Editor request timed out"},
      {"", "Error details omitted"},
      {"C:\\Users\\kim\\secret.hwp", "Error details omitted"},
  };
  for (const auto& [message, text] : cases)
    EXPECT_EQ(sanitize_failure_message(message), text) << message;
}

TEST(OpenFailureMessage, ErrorNamesAreKeptOnlyWhenExact) {
  for (const char* name :
       {"Error", "TypeError", "LinkError", "RangeError", "AbortError", "SyntaxError",
        "RuntimeError", "CompileError", "NotFoundError", "NotReadableError"})
    EXPECT_EQ(sanitize_error_name(name), name);
  // Any change at all, including white space, case or a shorter prefix, turns the name into the
  // generic "Error".
  for (const char* name : {" TypeError", "typeerror", "TypeError ", "", "EvalError", "Err"})
    EXPECT_EQ(sanitize_error_name(name), "Error") << name;
}

TEST(OpenFailureRecord, ObjectAndArrayFormsAndTheirErrors) {
  auto read = read_open_failure(record());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->stage, "loadFile");
  EXPECT_FALSE(read->wasm_bytes);

  // Array order is stage, errorName, message, inputBytes, wasmBytes, elapsedMs; the largest 64-bit
  // unsigned value is kept intact.
  Json array = {"pageCount", "E", "m", 1, 18446744073709551615ull, 2};
  read = read_open_failure(array);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->wasm_bytes, 18446744073709551615ull);
  EXPECT_EQ(read->elapsed_ms, 2u);

  // Unknown keys are ignored and wasmBytes may be left out, while elapsedMs may not, as the errors
  // below show.
  Json without = record();
  without.erase("wasmBytes");
  without["unknown"] = "ignored";
  EXPECT_TRUE(read_open_failure(without));

  Json no_elapsed = record();
  no_elapsed.erase("elapsedMs");
  // Each error text names the struct and the missing field or the wrong length.
  const std::pair<Json, std::string> errors[] = {
      {"text", "expected struct OpenFailure"},
      {Json::array({"loadFile", "E", "m", 1, 2}),
       "invalid length 5, expected struct OpenFailure with 6 elements"},
      {Json::object(), "missing field stage of struct OpenFailure"},
      {no_elapsed, "missing field elapsedMs of struct OpenFailure"},
  };
  for (const auto& [value, text] : errors) EXPECT_EQ(read_open_failure(value).error().text, text);

  // Counts must be non-negative integers, so 1.5, -1, "10" and even 2.0 fail; the texts may not be
  // numbers, null or arrays; every error text names the field.
  const std::pair<const char*, Json> wrong[] = {
      {"inputBytes", 1.5}, {"inputBytes", -1}, {"inputBytes", "10"},   {"wasmBytes", 2.0},
      {"elapsedMs", true}, {"stage", 3},       {"errorName", nullptr}, {"message", Json::array()},
  };
  for (const auto& [key, value] : wrong) {
    auto failed = read_open_failure(with(record(), key, value));
    ASSERT_FALSE(failed) << key;
    EXPECT_NE(failed.error().text.find(std::string("field ") + key), std::string::npos)
        << failed.error().text;
  }
}

class OpenFailureLog : public Fixture {
 protected:
  // The page is loaded so main may call the command, which is refused for other pages.
  void SetUp() override {
    Fixture::SetUp();
    start();
    headless::load_page(a(), "main", kAppPage);
  }
  // The record travels under the key "record", the key the rejection texts name.
  std::string log(Json value) {
    return text_of(headless::call(a(), "main", "shell_log_open_failure", {{"record", value}}));
  }
  fs::path current() const { return root / "logs" / kOpenLogName; }
  fs::path previous() const { return root / "logs" / kOpenLogPreviousName; }
};

TEST_F(OpenFailureLog, WritesOneReducedLineWithTheTimeOfWriting) {
  // The padded " unreachable " trims to the known trap text, and RangeError is a kept name.
  Json full = record("first-page-view", "RangeError", " unreachable ");
  full["wasmBytes"] = 7;
  EXPECT_EQ(log(full), "json:null");
  Json missing = record("read-distribution", "My\"Error", "/home/kim/비밀.hwp");
  missing.erase("wasmBytes");
  // Moves the clock so the later lines show unixMs taken when each line was written: 1800000000000
  // + 1234 = 1800000001234.
  headless::advance_clock(a(), std::chrono::milliseconds(1234));
  EXPECT_EQ(log(missing), "json:null");
  EXPECT_EQ(log(Json::array({"getPageSvg", "E", "m", 0, nullptr, 0})), "json:null");

  // Keys are sorted in each line, the name and message are reduced, and a missing or null
  // wasmBytes is written as null.
  EXPECT_EQ(slurp(current()),
            std::string(R"({"failure":{"elapsedMs":5,"errorName":"RangeError","inputBytes":10,)") +
                R"("message":"WASM unreachable trap","stage":"first-page-view","wasmBytes":7},)" +
                R"("unixMs":)" + kUnixMs + "}\n" +
                R"({"failure":{"elapsedMs":5,"errorName":"Error","inputBytes":10,)" +
                R"("message":"Error details omitted","stage":"read-distribution",)" +
                R"("wasmBytes":null},"unixMs":1800000001234})" + "\n" +
                R"({"failure":{"elapsedMs":0,"errorName":"Error","inputBytes":0,)" +
                R"("message":"Error details omitted","stage":"getPageSvg","wasmBytes":null},)" +
                R"("unixMs":1800000001234})" + "\n");
}

TEST_F(OpenFailureLog, DropsUnknownStagesAndOverLongTextsAndRejectsBadRecords) {
  const struct {
    Json record;
    std::string answer;
  } cases[] = {
      {record("LoadFile"), "json:null"},
      {record("parse"), "json:null"},
      {record("loadFile", std::string(321, 'E')), "json:null"},
      {record("loadFile", "E", std::string(2049, 'm')), "json:null"},
      {with(record(), "inputBytes", 1.5),
       "rejected:invalid args for key record of command shell_log_open_failure: invalid type "
       "for field inputBytes of struct OpenFailure: expected an unsigned 64-bit integer"},
      {with(record(), "inputBytes", -3), ""},
      {with(record(), "stage", 1), ""},
      {Json::array({"loadFile", "E", "m", 1, 2, 3, 4}),
       "rejected:invalid args for key record of command shell_log_open_failure: invalid length "
       "7, expected struct OpenFailure with 6 elements"},
  };
  // An empty expected answer only pins the start of the rejection text.
  for (const auto& c : cases) {
    const std::string answer = log(c.record);
    if (c.answer.empty()) {
      EXPECT_EQ(answer.rfind("rejected:invalid args for key record", 0), 0u) << answer;
    } else {
      EXPECT_EQ(answer, c.answer) << c.record.dump();
    }
  }
  // No case above wrote a line, so the log was never created.
  EXPECT_FALSE(fs::exists(current()));

  // The limits are measured on the texts as received, before they are reduced.
  EXPECT_EQ(log(record("loadFile", std::string(320, 'E'), std::string(2048, 'm'))), "json:null");
  EXPECT_EQ(lines_of(current()).size(), 1u);
}

TEST_F(OpenFailureLog, AForeignPageWritesNothing) {
  // A blob URL of the app's origin may call the command but writes nothing, while another port is
  // refused by the access rules.
  headless::set_page_url(a(), "main", "blob:ostrel://localhost/1");
  EXPECT_EQ(log(record()), "json:null");
  headless::set_page_url(a(), "main", "ostrel://localhost:1/index.html");
  EXPECT_EQ(log(record()), "rejected:Command shell_log_open_failure not allowed by ACL");
  // Neither case wrote a line, so the logs folder was never created.
  EXPECT_FALSE(fs::exists(root / "logs"));
}

TEST_F(OpenFailureLog, RotatesAtTheExactByteBoundary) {
  fs::create_directories(root / "logs");
  const std::string earlier = "earlier generation\n";
  spit(previous(), earlier);
  // Writes a log of exactly bytes bytes ending in a newline.
  auto fill = [&](std::size_t bytes) { spit(current(), std::string(bytes - 1, 'x') + "\n"); };

  const std::string line75(75, 'a'), line76(76, 'b');
  // 1,048,500 + 75 + 1 newline = 1,048,576 fits exactly, so the line is appended and the previous
  // file keeps its earlier contents.
  fill(1'048'500);
  ASSERT_TRUE(append_open_log_line(root / "logs", line75));
  EXPECT_EQ(fs::file_size(current()), 1'048'576u);
  EXPECT_EQ(slurp(previous()), earlier);

  // 1,048,500 + 76 + 1 = 1,048,577 would pass the limit, so the full file replaces the previous
  // one and the line starts a new log.
  fill(1'048'500);
  ASSERT_TRUE(append_open_log_line(root / "logs", line76));
  EXPECT_EQ(slurp(current()), line76 + "\n");
  EXPECT_EQ(fs::file_size(previous()), 1'048'500u);

  // 1,048,576 characters plus a newline cannot fit even in an empty log, so the line is refused
  // and neither file changes.
  auto too_long = append_open_log_line(root / "logs", std::string(1'048'576, 'z'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().text, "log line exceeds limit");
  EXPECT_EQ(slurp(current()), line76 + "\n");
  // The longest line there can be starts a log of its own.
  ASSERT_TRUE(append_open_log_line(root / "logs", std::string(1'048'575, 'y')));
  EXPECT_EQ(fs::file_size(current()), 1'048'576u);
  EXPECT_EQ(slurp(previous()), line76 + "\n");
}

// The command answers on the main thread: nothing in place of the log may
// hold it. Only a regular file, reached through links too, gets the line.
TEST_F(OpenFailureLog, OnlyARegularFileInPlaceOfTheLogGetsTheLineAndNothingWaits) {
  fs::create_directories(root / "logs");
  const fs::path elsewhere = root / "elsewhere.log";
  // Creates a FIFO at the log path; its result is not checked.
  auto fifo = [&] { ::mkfifo(current().c_str(), 0600); };
  const struct {
    const char* what;
    std::function<void()> lay;
    bool fifo, reader, written;
  } cases[] = {
      {"a FIFO nobody reads", fifo, true, false, false},
      {"a FIFO with a reader", fifo, true, true, false},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", current()); }},
      {"a folder", [&] { fs::create_directory(current()); }},
      {"a link to a file", [&] { fs::create_symlink(elsewhere, current()); }, false, false, true},
  };
  for (const auto& c : cases) {
    c.lay();
    UniqueFd reader;
    // A reader opened beforehand, non-blocking, lets a writer open the FIFO, which must still get
    // no line.
    if (c.reader) reader.reset(::open(current().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ::testing::internal::CaptureStderr();
    std::promise<std::string> answered;
    auto answer = answered.get_future();
    // The command runs on another thread, so a blocked call shows up as a timeout here instead of
    // hanging the test.
    std::thread caller([&] { answered.set_value(log(record())); });
    const bool in_time = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A writer stuck opening the FIFO goes on once it has a reader.
    UniqueFd release;
    // Opened only after the wait, so a writer still stuck opening the FIFO can go on and the join
    // returns; the same descriptor then shows whether a byte arrived.
    if (c.fifo) release.reset(::open(current().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    caller.join();
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(in_time) << c.what;
    EXPECT_EQ(answer.get(), "json:null") << c.what;
    char byte = 0;
    if (c.fifo) {
      // 0 means end of file and -1 no data in non-blocking mode: either way no byte of a line went
      // in.
      EXPECT_LE(::read(release.get(), &byte, 1), 0) << c.what << ": a line went in";
    }
    if (c.written) {
      EXPECT_EQ(errors, "") << c.what;
      EXPECT_EQ(lines_of(elsewhere).size(), 1u) << c.what;
    } else {
      // Every skipped case leaves the same one-line note naming the path.
      EXPECT_EQ(errors, "ostrel-zorada: " + current().string() +
                            " is not a regular file: a line was dropped\n")
          << c.what;
    }
    // Clears the case's entry so the next case can lay its own at the same path.
    fs::remove_all(current());
  }
}

TEST_F(OpenFailureLog, ThreadsAppendingAcrossTheRotationLoseNoLine) {
  // A log just short of its limit: the writers below cross it once.
  fs::create_directories(root / "logs");
  std::string filler;
  std::size_t filler_lines = 0;
  // Small numbered lines up to about 40,000 bytes short of the limit, so the 800 lines below cross
  // the limit only once and every filler line survives in the previous file.
  while (filler.size() < kOpenLogLimit - 40'000) {
    filler += "{\"filler\":" + std::to_string(filler_lines++) + "}\n";
  }
  spit(current(), filler);

  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // inputBytes is the thread index and elapsedMs the loop index, so each of the 8 × 100
        // lines carries its own pair.
        OpenFailure failure{"loadFile", "Error",
                            "m",        static_cast<std::uint64_t>(t),
                            i,          static_cast<std::uint64_t>(i)};
        // A fixed time point keeps every line's unixMs the same, so lines differ only in their
        // pair.
        log_open_failure(root / "logs", failure, std::chrono::system_clock::time_point{});
      }
    });
  }
  for (auto& writer : writers) writer.join();

  // The previous file holds the older part, so filler lines come first when both files are joined.
  std::vector<std::string> lines = lines_of(previous());
  for (std::string& line : lines_of(current())) lines.push_back(std::move(line));
  ASSERT_EQ(lines.size(), filler_lines + kThreads * kEach);
  std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (std::size_t i = filler_lines; i < lines.size(); ++i) {
    auto line = parse_json(lines[i]);
    ASSERT_TRUE(line) << lines[i];
    seen.emplace((*line)["failure"]["inputBytes"], (*line)["failure"]["elapsedMs"]);
  }
  // 800 distinct pairs show no line was lost, duplicated or torn across the rotation.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_LE(fs::file_size(previous()), kOpenLogLimit);
}

// Whatever the page writes, the file holds only the fixed texts.
TEST_F(OpenFailureLog, FuzzedPageTextsNeverReachTheFile) {
  // A fixed seed makes each run write the same texts.
  std::mt19937 random(20240611);
  const std::vector<std::string> pieces = {"unreachable",
                                           "Request timeout: ",
                                           "out of memory",
                                           "유효하지 않은 파일",
                                           " ",
                                           "\t",
                                           "\u3000",
                                           "secret",
                                           "\"",
                                           "\\",
                                           "\n",
                                           "}",
                                           "/home/kim/",
                                           "TypeError",
                                           "\u2028",
                                           "pageCount=0"};
  // Joins up to max_pieces parts, each a printable ASCII character one time in three, otherwise
  // one of the pieces.
  auto text = [&](std::size_t max_pieces) {
    std::string made;
    const std::size_t count = random() % (max_pieces + 1);
    for (std::size_t i = 0; i < count; ++i) {
      if (random() % 3 == 0) {
        made += static_cast<char>(0x20 + random() % 0x5f);
      } else {
        made += pieces[random() % pieces.size()];
      }
    }
    return made;
  };
  // The only names and messages the reduction may put in a line, as listed in the earlier tests.
  std::set<std::string> names = {"Error",         "TypeError",       "LinkError",    "RangeError",
                                 "AbortError",    "SyntaxError",     "RuntimeError", "CompileError",
                                 "NotFoundError", "NotReadableError"};
  std::set<std::string> messages = {"WASM unreachable trap",
                                    "Document has no pages",
                                    "Editor destroyed",
                                    "Request timeout: loadFile",
                                    "Request timeout: pageCount",
                                    "Request timeout: getPageSvg",
                                    "WASM memory access out of bounds",
                                    "Request timeout: getDocumentState",
                                    "Engine rejected the file as invalid",
                                    "Memory allocation failed",
                                    "Editor request timed out",
                                    "Error details omitted"};
  // At most 4 parts make a name far below 320 characters and at most 12 make a message far below
  // 2048, so none is dropped and all 400 lines are written.
  for (int i = 0; i < 400; ++i)
    EXPECT_EQ(log(record("editor-ready", text(4), text(12))), "json:null");

  const std::vector<std::string> lines = lines_of(current());
  ASSERT_EQ(lines.size(), 400u);
  for (const std::string& line : lines) {
    auto parsed = parse_json(line);
    ASSERT_TRUE(parsed) << line;
    const Json& failure = (*parsed)["failure"];
    // Six fields and nothing else: no page text can add a key.
    EXPECT_EQ(failure.size(), 6u);
    EXPECT_EQ(failure["stage"], "editor-ready");
    EXPECT_TRUE(names.count(failure["errorName"])) << line;
    EXPECT_TRUE(messages.count(failure["message"])) << line;
    EXPECT_EQ(line.find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace oz::test
