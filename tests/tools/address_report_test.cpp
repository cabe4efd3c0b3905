// "Show my IPs": the external address cut from the echo page (a page server on loopback plays it) and the
// report's texts.
#include "tools/address_report.h"

#include <gtest/gtest.h>

#include "page_server.h"
#include "platform/event_pump.h"
#include "platform/http_get.h"
#include "platform/local_addresses.h"
#include "platform/message_box.h"
#include "testkit/testkit.h"

namespace borvel {
namespace {

using testkit::PageServer;
using namespace std::chrono_literals;

// Points ExternalAddressPage at `page` while it lives.
class PageSetting {
 public:
  // SetExternalAddressPage returns the page it replaced; the destructor puts that back, so one
  // test's page never reaches the next.
  explicit PageSetting(const std::string& page) : previous_(SetExternalAddressPage(page)) {}
  ~PageSetting() { SetExternalAddressPage(previous_); }

 private:
  std::string previous_;
};

// Content-Length equals the body's byte count; the cases built from a bare header give none, and
// the server ends those answers by its chosen ending.
std::string Page(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

TEST(FetchExternalAddress, CutsTheAddressAfterTheFirstLabelUpToTheNextMarkup) {
  const std::string head = "<html><head><title>Current IP Check</title></head><body>";
  const std::string header = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
  // 1023 dots push the label past the first 1023 bytes of the answer, which the cases treat as all
  // the fetch looks at.
  const std::string padding(1023, '.');
  // writes are sent in order as separate writes; expected is compared exactly, so empty means no
  // address was found.
  struct Case {
    const char* name;
    std::vector<std::string> writes;
    PageServer::Ending ending;
    std::string expected;
  };
  // In the cut case the 44-byte header plus 953 dots plus the 20-byte label end at byte 1017. Only
  // six address bytes, "203.0.", fall inside the first 1023. The split case shows the label is
  // found across two writes, and the lowercase case shows the match is case sensitive.
  const Case cases[] = {
      {"label once",
       {Page(head + "Current IP Address: 203.0.113.7</body></html>\r\n")},
       PageServer::Ending::Close,
       "203.0.113.7"},
      {"label twice: the first counts",
       {Page(head + "Current IP Address: 198.51.100.1<br>Current IP Address: 203.0.113.9</body></html>")},
       PageServer::Ending::Close,
       "198.51.100.1"},
      {"label as the last text", {header + head + "Current IP Address:"}, PageServer::Ending::Close, ""},
      {"label and its blank as the last text",
       {header + "Current IP Address: "},
       PageServer::Ending::Close,
       ""},
      {"the character after the label is skipped, whatever it is",
       {header + "Current IP Address:x1.2.3.4<"},
       PageServer::Ending::Close,
       "1.2.3.4"},
      {"label in another letter case",
       {Page(head + "current ip address: 203.0.113.7</body></html>")},
       PageServer::Ending::Close,
       ""},
      {"no markup after the label: the rest, unchanged",
       {header + "Current IP Address: 203.0.113.7 \r\n"},
       PageServer::Ending::Close,
       "203.0.113.7 \r\n"},
      {"label beyond the first 1023 bytes",
       {header + padding + "Current IP Address: 203.0.113.7</body>"},
       PageServer::Ending::Close,
       ""},
      {"address cut at the 1023rd byte",
       {header + std::string(1023 - header.size() - 26, '.') + "Current IP Address: 203.0.113.7</body>"},
       PageServer::Ending::Close,
       "203.0."},
      {"answer split in two writes",
       {header + head + "Current IP Add", "ress: 203.0.113.7</body></html>"},
       PageServer::Ending::Close,
       "203.0.113.7"},
      {"connection kept open after the answer",
       {Page(head + "Current IP Address: 203.0.113.7</body></html>")},
       PageServer::Ending::HoldUntilClientCloses,
       "203.0.113.7"},
      {"blank answer", {" \r\n\t "}, PageServer::Ending::Close, ""},
      {"no answer at all", {}, PageServer::Ending::NeverAnswer, ""},
  };
  for (const Case& c : cases) {
    // All cases run in one test, so the trace names the case in any failure.
    SCOPED_TRACE(c.name);
    // A fresh server per case keeps one case's connection state out of the next.
    PageServer server({c.writes, c.ending});
    const PageSetting page(server.Url("/"));
    // A long answer wait: a page that keeps its connection open must not hold the fetch once the address is
    // in.
    const auto answer_limit = c.ending == PageServer::Ending::NeverAnswer ? 300ms : 60000ms;
    // Under NeverAnswer the fetch can only end at the 300 ms answer limit, which must give an
    // empty result.
    EXPECT_EQ(FetchExternalAddress(5s, answer_limit), c.expected);
    if (c.ending == PageServer::Ending::HoldUntilClientCloses) {
      // The client closing first shows the fetch dropped a connection the page kept open instead
      // of waiting for the server.
      EXPECT_TRUE(testkit::WaitFor([&] { return server.ClientClosedFirst(); }));
    }
  }
}

TEST(FetchExternalAddress, EmptyWhenThePageCannotBeReached) {
  {
    // A name under the reserved .invalid domain cannot resolve, an unused loopback port refuses
    // the connection, and a malformed page is not a URL; each must give "".
    const PageSetting page("http://borvel-echo.invalid/");
    EXPECT_EQ(FetchExternalAddress(2s, 2s), "");
  }
  {
    const PageSetting page("http://127.0.0.1:" + std::to_string(testkit::UnusedPort()) + "/");
    EXPECT_EQ(FetchExternalAddress(2s, 2s), "");
  }
  {
    const PageSetting page("not an address");
    EXPECT_EQ(FetchExternalAddress(2s, 2s), "");
  }
}

// Records the message boxes, the window polls and substitutes the local addresses while it lives.
class ReportRig {
 public:
  // Each Set call returns the hook it replaced, kept for the destructor. The box and pump lambdas
  // capture this, so the rig must not outlive its own hooks. The addresses are copied into their
  // lambda.
  explicit ReportRig(std::vector<std::string> addresses)
      : previous_box_(SetMessageBoxService(
            [this](const std::string& title, const std::string& text) { boxes_.emplace_back(title, text); })),
        previous_pump_(SetWindowEventPump([this] { ++polls_; })),
        previous_addresses_(SetLocalAddressService([addresses] { return addresses; })) {}
  ~ReportRig() {
    SetMessageBoxService(std::move(previous_box_));
    SetWindowEventPump(std::move(previous_pump_));
    SetLocalAddressService(std::move(previous_addresses_));
  }
  const std::vector<std::pair<std::string, std::string>>& boxes() const { return boxes_; }
  int polls() const { return polls_; }

 private:
  // Title and text of each box, in the order shown.
  std::vector<std::pair<std::string, std::string>> boxes_;
  // Counts every call to the window event pump.
  int polls_ = 0;
  MessageBoxService previous_box_;
  std::function<void()> previous_pump_;
  LocalAddressService previous_addresses_;
};

const std::string kTitle = "List of IPs of this computer";
// Compared byte for byte with the report, so the blank before \r\n is part of what is checked.
const std::string kIntroduction = "The following IP adresses are configured on this computer: \r\n";

TEST(ShowAddressReport, ShowsTheFixedTextWhenThereIsNoAddressAtAll) {
  ReportRig rig({});
  // Nothing listens on the unused port, so the external fetch fails and there is nothing at all to
  // report.
  const PageSetting page("http://127.0.0.1:" + std::to_string(testkit::UnusedPort()) + "/");
  // The report returns 0 here with a null argument.
  EXPECT_EQ(ShowAddressReport(nullptr), 0);
  ASSERT_EQ(rig.boxes().size(), 1u);
  EXPECT_EQ(rig.boxes()[0].first, kTitle);
  EXPECT_EQ(rig.boxes()[0].second, "There is no IP adresses configured for this computer.");
  EXPECT_EQ(rig.polls(), 1);  // the enumeration's one step, which reports its end
}

TEST(ShowAddressReport, WithoutLocalAddressesTheExternalLineFollowsTheIntroductionAtOnce) {
  ReportRig rig({});
  PageServer server({{Page("<body>Current IP Address: 203.0.113.7</body>")}, PageServer::Ending::Close});
  const PageSetting page(server.Url("/"));
  EXPECT_EQ(ShowAddressReport(nullptr), 0);
  ASSERT_EQ(rig.boxes().size(), 1u);
  EXPECT_EQ(rig.boxes()[0].first, kTitle);
  // No Local lines come between the introduction and the external line.
  EXPECT_EQ(rig.boxes()[0].second, kIntroduction + "External: 203.0.113.7");
}

TEST(ShowAddressReport, ListsLocalAddressesInTheirOrderAndAnEmptyExternalLineWithoutAnAnswer) {
  ReportRig rig({"192.168.1.20", "10.0.0.5"});
  const PageSetting page("http://127.0.0.1:" + std::to_string(testkit::UnusedPort()) + "/");
  EXPECT_EQ(ShowAddressReport(nullptr), 0);
  ASSERT_EQ(rig.boxes().size(), 1u);
  EXPECT_EQ(rig.boxes()[0].first, kTitle);
  // Lines are joined by \r\n with none after the last, and a failed fetch still gives the External
  // label with an empty value.
  EXPECT_EQ(rig.boxes()[0].second, kIntroduction + "Local: 192.168.1.20\r\nLocal: 10.0.0.5\r\nExternal: ");
  // Two addresses plus the step that reports the end give three polls.
  EXPECT_EQ(rig.polls(), 3);  // one after each step of the enumeration, the last (its end) included
}

TEST(ShowAddressReport, LocalAndExternalTogether) {
  ReportRig rig({"10.0.0.5"});
  PageServer server({{Page("<body>Current IP Address: 198.51.100.23</body>")}, PageServer::Ending::Close});
  const PageSetting page(server.Url("/"));
  ShowAddressReport(nullptr);
  ASSERT_EQ(rig.boxes().size(), 1u);
  EXPECT_EQ(rig.boxes()[0].second, kIntroduction + "Local: 10.0.0.5\r\nExternal: 198.51.100.23");
}

}  // namespace
}  // namespace borvel
