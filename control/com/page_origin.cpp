#include "page_origin.h"

#include <mutex>

namespace opalgate {
namespace {
// Process-wide rather than per thread: a call made on a page's thread shows
// its dialogs on the GUI thread.
std::mutex originMutex;
std::string currentOrigin;
}  // namespace

std::string RequestingOrigin() {
  std::lock_guard<std::mutex> lock(originMutex);
  return currentOrigin;
}

RequestingOriginScope::RequestingOriginScope(const std::string& origin) {
  std::lock_guard<std::mutex> lock(originMutex);
  previous_ = std::move(currentOrigin);
  currentOrigin = origin;
}

RequestingOriginScope::~RequestingOriginScope() {
  std::lock_guard<std::mutex> lock(originMutex);
  currentOrigin = std::move(previous_);
}

std::string TitleWithOrigin(const std::string& title) {
  const std::string origin = RequestingOrigin();
  return origin.empty() ? title : title + " - " + origin;
}

std::string TextWithOrigin(const std::string& text) {
  const std::string origin = RequestingOrigin();
  return origin.empty() ? text : text + "\n\n" + origin;
}

}  // namespace opalgate
