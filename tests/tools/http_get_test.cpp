// The plain HTTP GET of the IP-echo fetch, against a page server on loopback started by each test.
#include "platform/http_get.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "page_server.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::PageServer;
using namespace std::chrono_literals;

// Both waits get five seconds, so a fetch that stalls ends its test quickly. Tests about the
// answer wait change answer_limit on the returned copy.
HttpGetLimits ShortLimits() {
  HttpGetLimits limits;
  limits.send_limit = 5s;
  limits.answer_limit = 5s;
  return limits;
}

// Invalid rows carry empty fields that are never compared. The valid rows show these rules: the
// scheme is matched without regard to case while the host keeps its case, and the port defaults to
// 80. An empty path becomes "/", a query with no path gets "/" in front ("?q" becomes "/?q"), and
// a fragment is dropped.
TEST(HttpAddressParsing, TakesHostPortAndPathOrRefuses) {
  struct Case {
    const char* url;
    bool valid;
    const char* host;
    int32_t port;
    const char* path;
  };
  const Case cases[] = {
      {"http://checkip.dyndns.org/", true, "checkip.dyndns.org", 80, "/"},
      {"http://checkip.dyndns.org", true, "checkip.dyndns.org", 80, "/"},
      {"HTTP://Example.test:8080/a/b?x=1", true, "Example.test", 8080, "/a/b?x=1"},
      {"http://127.0.0.1:65535?q", true, "127.0.0.1", 65535, "/?q"},
      {"http://host/page#part", true, "host", 80, "/page"},
      {"https://host/", false, "", 0, ""},
      {"host/", false, "", 0, ""},
      {"http://", false, "", 0, ""},
      {"http://:80/", false, "", 0, ""},
      {"http://host:0/", false, "", 0, ""},
      {"http://host:65536/", false, "", 0, ""},
      {"http://host:8o/", false, "", 0, ""},
      {"http://host:/", false, "", 0, ""},
      {"http://user@host/", false, "", 0, ""},
      {"http://host/a b", false, "", 0, ""},
      {"http://host/\r\nX-Injected: 1", false, "", 0, ""},
  };
  // SCOPED_TRACE adds the URL to every failure message. ASSERT_EQ leaves the whole test at the
  // first case that is parsed wrongly, so later cases are not checked until it passes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<HttpAddress> address = ParseHttpAddress(c.url);
    ASSERT_EQ(address.has_value(), c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->path, c.path);
  }
}

// The server closes after its answer, so the whole response comes back byte for byte, status line
// and headers included. The recorded request shows the exact wire form: Accept comes before Host,
// and Host carries the name alone, without the port, even though the port is not 80.
TEST(HttpGet, SendsTheRequestLineAcceptAndHostAndReturnsTheWholeShortAnswer) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
  PageServer server({{answer}, PageServer::Ending::Close});
  const std::optional<std::string> got =
      HttpGet("http://localhost:" + std::to_string(server.port()) + "/ip/check?x=1", ShortLimits());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, answer);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0], "GET /ip/check?x=1 HTTP/1.1\r\nAccept: */*\r\nHost: localhost\r\n\r\n");

  PageServer bare({{answer}, PageServer::Ending::Close});
  ASSERT_TRUE(HttpGet(bare.Url(""), ShortLimits()).has_value());
  ASSERT_EQ(bare.Requests().size(), 1u);
  EXPECT_EQ(bare.Requests()[0], "GET / HTTP/1.1\r\nAccept: */*\r\nHost: 127.0.0.1\r\n\r\n");
}

// The server sends 3000 bytes and never closes, so the fetch can only end by its own cap of
// kHttpAnswerKeep bytes and return exactly that prefix.
TEST(HttpGet, KeepsTheFirst1023BytesAndJoinsAnAnswerSplitInTwoWrites) {
  const std::string long_answer = testkit::PatternBytes(3000, 7);
  PageServer long_server({{long_answer}, PageServer::Ending::HoldUntilClientCloses});
  const std::optional<std::string> first = HttpGet(long_server.Url(), ShortLimits());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, long_answer.substr(0, kHttpAnswerKeep));
  // Full after 1023 bytes: the client stops reading and closes, though the server still holds the connection.
  EXPECT_TRUE(testkit::WaitFor([&] { return long_server.ClientClosedFirst(); }));

  // The two writes go out 100 ms apart, and the result must be their concatenation. The fetch
  // therefore keeps reading after the first chunk until the server closes.
  PageServer split({{"HTTP/1.1 200 OK\r\n\r\nfirst half, ", "second half"}, PageServer::Ending::Close});
  const std::optional<std::string> joined = HttpGet(split.Url(), ShortLimits());
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, "HTTP/1.1 200 OK\r\n\r\nfirst half, second half");
}

// The server holds the connection, so the read ends when the 300 ms answer wait runs out. Because
// bytes did arrive, the fetch returns them rather than failing.
TEST(HttpGet, AConnectionHeldOpenEndsWithTheAnswerWaitOrAsSoonAsTheCallerHasEnough) {
  const std::string answer = "HTTP/1.1 200 OK\r\n\r\n<html>page</html>";
  PageServer held({{answer}, PageServer::Ending::HoldUntilClientCloses});
  HttpGetLimits limits = ShortLimits();
  limits.answer_limit = 300ms;
  const std::optional<std::string> got = HttpGet(held.Url(), limits);
  ASSERT_TRUE(got.has_value());  // the answer began in time: what arrived is the answer
  EXPECT_EQ(*got, answer);

  PageServer decided({{answer}, PageServer::Ending::HoldUntilClientCloses});
  limits.answer_limit = 60s;  // far beyond the server's hold: only `enough` can end the read first
  // `enough` is given all the text received so far. Once it returns true the read stops, and the
  // client closes even though the server would hold the connection.
  const std::optional<std::string> early = HttpGet(decided.Url(), limits, [](std::string_view so_far) {
    return so_far.find("</html>") != std::string_view::npos;
  });
  ASSERT_TRUE(early.has_value());
  EXPECT_EQ(*early, answer);
  EXPECT_TRUE(testkit::WaitFor([&] { return decided.ClientClosedFirst(); }));
}

// A request that gets no byte back within the wait yields no value. The single recorded request
// shows that the request was still sent.
TEST(HttpGet, FailsWithoutAnAnswerWithinTheBoundAndOnUnreachableOrUnresolvableHosts) {
  PageServer silent({{}, PageServer::Ending::NeverAnswer});
  HttpGetLimits limits = ShortLimits();
  limits.answer_limit = 200ms;
  EXPECT_FALSE(HttpGet(silent.Url(), limits).has_value());
  EXPECT_EQ(silent.Requests().size(), 1u);

  // A connection closed before any byte also counts as a failure, so an empty answer is never
  // returned.
  PageServer empty({{}, PageServer::Ending::Close});  // closes without a byte
  EXPECT_FALSE(HttpGet(empty.Url(), ShortLimits()).has_value());

  // UnusedPort gives a port with no listener, so the connection is refused and the fetch fails.
  const int closed_port = testkit::UnusedPort();
  EXPECT_FALSE(HttpGet("http://127.0.0.1:" + std::to_string(closed_port) + "/", ShortLimits()).has_value());
  // Names under ".invalid" never resolve (and are not looked up).
  EXPECT_FALSE(HttpGet("http://borvel-page.invalid/", ShortLimits()).has_value());
  // The upper-case form with a trailing dot must be refused just like the lower-case name.
  EXPECT_FALSE(HttpGet("http://borvel-page.INVALID./", ShortLimits()).has_value());
  EXPECT_FALSE(HttpGet("ftp://127.0.0.1/", ShortLimits()).has_value());
}

// The page is chosen in this order: the value given to the setter, then a non-empty environment
// variable, then the built-in default. The setter returns the value it replaces, and an empty
// value means none is set.
TEST(ExternalAddressPage, SetterOverEnvironmentOverBuiltInDefault) {
  ::unsetenv(kExternalAddressPageVariable);
  const std::string before = SetExternalAddressPage("");
  EXPECT_EQ(ExternalAddressPage(), "http://checkip.dyndns.org/");
  ::setenv(kExternalAddressPageVariable, "", 1);
  EXPECT_EQ(ExternalAddressPage(), "http://checkip.dyndns.org/");
  ::setenv(kExternalAddressPageVariable, "http://127.0.0.1:9/from-env", 1);
  EXPECT_EQ(ExternalAddressPage(), "http://127.0.0.1:9/from-env");
  EXPECT_EQ(SetExternalAddressPage("http://127.0.0.1:9/set"), "");
  EXPECT_EQ(ExternalAddressPage(), "http://127.0.0.1:9/set");
  // Putting back the value saved at the start leaves the environment variable to decide again.
  EXPECT_EQ(SetExternalAddressPage(before), "http://127.0.0.1:9/set");
  EXPECT_EQ(ExternalAddressPage(), "http://127.0.0.1:9/from-env");
  ::unsetenv(kExternalAddressPageVariable);
}

}  // namespace
}  // namespace borvel
