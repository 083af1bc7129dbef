// The bank sites of URLSet.ini and the rules for handing them to a browser.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Values of "URL0" .. "URL<TotalNum-1>" of [Setting], in key order; empty
// values are left out. Each is read into 1024 bytes.
std::vector<std::string> ReadSiteEntries(const std::string& file);

// Only web addresses go to the browser: "http://" or "https://" (any letter
// case) followed by a host, and no control characters or blanks, so an entry
// can never be read as an option or as a local file or program.
bool IsOpenableAddress(const std::string& address);

// Whether some entry occurs inside `url`, compared without regard to
// (ASCII) letter case. Empty entries match nothing.
bool AddressMatches(const std::string& url, const std::vector<std::string>& entries);

// Indexes of the windows to close, in collection order: those whose address
// matches, at most `limit` of them.
constexpr size_t kMaxWindowsPerPass = 100;
std::vector<size_t> SelectWindowsToClose(const std::vector<std::string>& windowUrls,
                                         const std::vector<std::string>& entries,
                                         size_t limit = kMaxWindowsPerPass);
