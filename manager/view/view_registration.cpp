// Compiled into the kestrand program: hands the main frame its device view.
#include "kestrand_view.h"
#include "main_frame.h"

namespace {
const bool g_registered = [] {
  SetViewFactory(&CreateKestrandView);
  return true;
}();
}  // namespace
