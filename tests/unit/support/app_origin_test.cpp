/*
 * Checks is_app_origin on a table of URLs: only the ostrel scheme, in either case, with the host
 * written exactly as lower-case localhost and no port number counts as the app's own; an empty
 * port after the colon is still allowed.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/app_origin.h"

namespace oz {
namespace {

TEST(AppOrigin, OnlyTheSchemeWithLocalhostAndNoPort) {
  struct Case {
    std::string url;
    bool own;
  } cases[] = {
      {"ostrel://localhost/index.html", true},
      {"ostrel://localhost", true},
      {"ostrel://localhost:/index.html", true},
      {"ostrel://localhost/a?b#c", true},
      {"ostrel://localhost:80/", false},
      {"ostrel://LOCALHOST/", false},
      {"ostrel://local%68ost/", false},
      {"ostrel://localhost.evil/", false},
      {"ostrel://other/", false},
      {"OSTREL://localhost/", true},
      {"ostrel:localhost/index.html", false},
      {"ostrel:///index.html", false},
      {"https://localhost/", false},
      {"blob:ostrel://localhost/1", false},
      {"about:blank", false},
      {"", false},
  };
  // The URL is printed with any failure, naming the row that broke.
  for (const auto& c : cases) EXPECT_EQ(is_app_origin(c.url), c.own) << c.url;
}

}  // namespace
}  // namespace oz
