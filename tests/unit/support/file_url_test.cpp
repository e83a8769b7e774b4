#include "support/file_url.h"

#include <gtest/gtest.h>

namespace oz {
namespace {

TEST(FileUrlPath, TheLocalPathOfAUrl) {
  struct Case {
    std::string url;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"file:///home/u/%EB%B3%B4%EA%B3%A0.hwp", "/home/u/보고.hwp"},
      {"file://localhost/tmp/a%20b.PDF", "/tmp/a b.PDF"},
      {"file://LOCALHOST/tmp/x.pdf", "/tmp/x.pdf"},
      // Another machine's file is not the local file of that name.
      {"file://other/x.hwp", std::nullopt},
      {"file://127.0.0.1/x.hwp", std::nullopt},
      // Every escape is decoded to its byte, a slash and a NUL included (the
      // open routine refuses the NUL).
      {"file:///a%2Fb.hwp", "/a/b.hwp"},
      {"file:///tmp/%00.hwp", std::string("/tmp/\0.hwp", 10)},
      {"file:///%FF.pdf", "/\xFF.pdf"},
      {"file:///a//b.pdf", "/a//b.pdf"},
      {"file:///", "/"},
      // The scheme is not looked at; the host is.
      {"https://localhost/y.docx", "/y.docx"},
      {"https://h/y.docx", std::nullopt},
      {"mailto:x.hwp", std::nullopt},
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(file_url_path(c.url), c.path) << c.url;
}

}  // namespace
}  // namespace oz
