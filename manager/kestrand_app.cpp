#include "kestrand_app.h"

#include <cstdio>
#include <cstring>

#include "INI/ini.h"
#include "middleware_table.h"
#include "nss_registration.h"
#include "platform/codepage.h"
#include "ports.h"
#include "startup_values.h"

namespace {

// Shown before any localised text can exist: the middleware may be the very
// thing that is missing.
void refuseToStart(const BindingProblem& p) {
  char text[700] = {};
  if (p.entry.empty()) {
    std::snprintf(text, sizeof text, "Kestrand cannot start: the library \"%s\" could not be loaded.",
                  p.file.c_str());
  } else {
    std::snprintf(text, sizeof text,
                  "Kestrand cannot start: the library \"%s\" does not provide \"%s\".",
                  p.file.c_str(), p.entry.c_str());
  }
  MessageBoxRequest r;
  r.text = text;
  r.caption = "Kestrand";
  r.icon = MbIcon::Error;
  MessageBoxes().Show(r);
}

}  // namespace

bool CKestrandDoc::OnNewDocument() {
  title_ = AppTitle();
  return true;
}

CKestrandApp::CKestrandApp() = default;

CKestrandApp::~CKestrandApp() { ExitInstance(); }

int CKestrandApp::InitInstance() {
  char iniPath[260] = {};
  CProfile profile;
  profile.GetIniPath(iniPath);

  LoadMiddleware(iniPath);
  bound_ = true;
  const BindingProblem problem = CheckBinding(Mw());
  if (!problem.ok()) {
    refuseToStart(problem);
    return 0;
  }

  ReadAppTitle();
  SelectLanguage(Mw(), plat::SystemDefaultLangId());

  instance_ = std::make_unique<SingleInstance>(LngText("AboutDlg", "IDC_STATIC_APPUUID"));
  if (!instance_->Acquire()) {
    secondInstance_ = true;
    instance_->AskFirstToShow(AppTitle());
    return 0;
  }

  ReadStartupValues();
  EnsureUrlSetIni();
  pkcs11Registration_ =
      std::thread([ini = std::string(iniPath)] { RegisterPkcs11ModuleOnStart(ini.c_str()); });

  if (!doc_.OnNewDocument()) return 0;
  frame_ = std::make_unique<CMainFrame>(popupTimers, notices);
  if (!frame_->Create()) {
    frame_.reset();
    MessageBoxRequest r;
    r.text = "Failed to create empty document.";
    r.caption = AppTitle();
    r.icon = MbIcon::Error;
    MessageBoxes().Show(r);
    return 0;
  }
  frame_->hide();
  frame_->setWindowTitle(QString::fromUtf8(AppTitle()));

  CMainFrame* frame = frame_.get();
  instance_->onShowRequest = [frame](const QString& title) {
    // As FindWindow would: only a window with exactly that title answers.
    if (frame->windowTitle() == title) frame->ShowAndActivate();
  };
  return 1;
}

int CKestrandApp::ExitInstance() {
  if (pkcs11Registration_.joinable()) pkcs11Registration_.join();
  frame_.reset();
  instance_.reset();
  if (bound_) {
    UnloadMiddleware();
    bound_ = false;
  }
  return 0;
}
