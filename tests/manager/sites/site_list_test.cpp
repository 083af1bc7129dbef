// URLSet.ini's site list and the rules for handing addresses to the browser.
#include <gtest/gtest.h>

#include "fake_root.h"
#include "site_list.h"

namespace {

// Each case overwrites the same file. Only URL0 up to URL(TotalNum-1) are read, looked up by exact
// key name, and empty values are skipped. A count of two billion must still finish at once.
TEST(SiteList, ReadsTheCountedKeysInKeyOrder) {
  FakeRoot root;
  struct Case {
    const char* what;
    const char* file;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty URL0 skipped",
       "[Setting]\r\nTotalNum=2\r\nURL0=\r\nURL1=https://b.example/\r\n",
       {"https://b.example/"}},
      {"keys beyond the count ignored",
       "[Setting]\r\nTotalNum=2\r\nURL0=a\r\nURL1=b\r\nURL2=c\r\n",
       {"a", "b"}},
      {"key order, not file order",
       "[Setting]\r\nURL1=second\r\nTotalNum=3\r\nURL2=third\r\nURL0=first\r\n",
       {"first", "second", "third"}},
      {"names are not case sensitive", "[setting]\r\ntotalnum=1\r\nurl0=x\r\n", {"x"}},
      {"no count, no sites", "[Setting]\r\nURL0=a\r\n", {}},
      {"negative count", "[Setting]\r\nTotalNum=-1\r\nURL0=a\r\n", {}},
      {"URL01 is not URL1", "[Setting]\r\nTotalNum=2\r\nURL01=a\r\nURL1=b\r\n", {"b"}},
      {"huge count costs nothing", "[Setting]\r\nTotalNum=2000000000\r\nURL7=a\r\n", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto file = root.Write("URLSet.ini", c.file);
    EXPECT_EQ(ReadSiteEntries(file.string()), c.expected);
  }
  // A missing file reads as no sites.
  EXPECT_TRUE(ReadSiteEntries((root.path() / "missing.ini").string()).empty());
}

// An 18-byte prefix plus 2000 x's gives 2018 bytes, and only the first 1023 are kept.
TEST(SiteList, LongValuesAreCutAt1023Bytes) {
  FakeRoot root;
  const std::string longUrl = "https://a.example/" + std::string(2000, 'x');
  const auto file = root.Write("URLSet.ini", "[Setting]\r\nTotalNum=1\r\nURL0=" + longUrl + "\r\n");
  const auto sites = ReadSiteEntries(file.string());
  ASSERT_EQ(sites.size(), 1u);
  EXPECT_EQ(sites[0], longUrl.substr(0, 1023));
}

// Only http or https with a host, no whitespace and no leading dash may be handed to the browser,
// so an entry cannot turn into a browser option.
TEST(SiteList, OnlyWebAddressesAreOpened) {
  const std::pair<const char*, bool> cases[] = {
      {"https://bank.example/login", true},
      {"HTTP://Bank.Example/", true},
      {"http://127.0.0.1:8080/a?b=c&d=e", true},
      {"--user-data-dir=/tmp/evil", false},
      {"-h", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"chrome://settings", false},
      {"bank.example", false},
      {"https://", false},
      {"https://a.example/ --disable-web-security", false},
      {"https://a.example/\t", false},
      {"", false},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(IsOpenableAddress(address), ok) << address;
}

// An entry matches when it appears anywhere in the address, ignoring case. An empty entry never
// matches, and the path part counts, so login does not match logout.
TEST(SiteList, WindowsMatchWithoutRegardToCase) {
  const std::vector<std::string> entries = {"", "Bank.Example", "pay.test/login"};
  EXPECT_TRUE(AddressMatches("https://www.bank.example/home", entries));
  EXPECT_TRUE(AddressMatches("HTTPS://PAY.TEST/LOGIN?x=1", entries));
  EXPECT_FALSE(AddressMatches("https://pay.test/logout", entries));
  EXPECT_FALSE(AddressMatches("https://other.example/", {""}));
}

// Indices divisible by 3 (0, 3, …, 159, which is 54 of them) do not match, leaving 106 matches.
// They come in pairs per group of three, so the 100th match ends group 49: 3·49+2 = 149. The
// upper-case entry still matches lower-case addresses.
TEST(SiteList, AtMostAHundredWindowsPerPassInCollectionOrder) {
  std::vector<std::string> urls;
  for (int i = 0; i < 160; ++i)
    urls.push_back(i % 3 == 0 ? "https://other/" : "https://bank/" + std::to_string(i));
  const std::vector<size_t> chosen = SelectWindowsToClose(urls, {"BANK"});
  ASSERT_EQ(chosen.size(), 100u);
  EXPECT_EQ(chosen.front(), 1u);
  for (size_t k = 1; k < chosen.size(); ++k) EXPECT_LT(chosen[k - 1], chosen[k]);
  // 160 addresses with 106 matches: the 100th match is index 149.
  EXPECT_EQ(chosen.back(), 149u);
}

}  // namespace
