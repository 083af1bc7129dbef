// Compiled into the kestrand program: hands the device view its certificate
// page and web settings page.
#include "cert_manage_page.h"
#include "kestrand_view.h"
#include "web_set_page.h"

namespace {
const bool g_registered = [] {
  CKestrandView::CertPageFactory() = [] { return new CCertManagePage; };
  CKestrandView::WebSetPageFactory() = [] { return new CWebSetPage; };
  return true;
}();
}  // namespace
