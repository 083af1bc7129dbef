// The origin of the page whose call the control is running, as the embedding
// host reported it through the object's site (IHostPage). A bridge host runs
// calls from several pages; the control's dialogs name the one asking so the
// holder can tell a bank's request from another page's. Empty outside such a
// call (the manager, the command-line host).
#pragma once

#include <string>

namespace opalgate {

std::string RequestingOrigin();

// Sets the requesting origin for one call and restores the previous one.
class RequestingOriginScope {
 public:
  explicit RequestingOriginScope(const std::string& origin);
  ~RequestingOriginScope();
  RequestingOriginScope(const RequestingOriginScope&) = delete;
  RequestingOriginScope& operator=(const RequestingOriginScope&) = delete;

 private:
  std::string previous_;
};

// A dialog title naming the requesting origin: "title - origin", or the title
// alone when no page is asking.
std::string TitleWithOrigin(const std::string& title);
// A message naming the requesting origin on a line of its own after the text.
std::string TextWithOrigin(const std::string& text);

}  // namespace opalgate
