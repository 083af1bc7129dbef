// The real control behind a page connection: one object created through the
// module's class factory, called only through IDispatch, whose site answers
// the page's origin (IHostPage) so its dialogs can name who is asking.
#pragma once

#include <memory>
#include <string>

#include "bridge_session.h"

namespace opalgate::bridge {

class DispatchControlMaker final : public ControlMaker {
 public:
  explicit DispatchControlMaker(std::string modulePath) : modulePath_(std::move(modulePath)) {}
  std::unique_ptr<BridgeControl> Create(const std::string& origin, std::string* error) override;

 private:
  std::string modulePath_;
};

// The site object alone, for tests: an IHostPage answering `origin`, with one
// reference for the caller.
IUnknown* NewHostPageSite(const std::string& origin);

}  // namespace opalgate::bridge
