#include "kestrand_app.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QSystemTrayIcon>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "INI/ini.h"
#include "bank_sites.h"
#include "cert_expiry.h"
#include "cert_manage_page.h"
#include "device_view.h"
#include "kestrand_view.h"
#include "log_categories.h"
#include "middleware_table.h"
#include "nss_registration.h"
#include "page_support.h"
#include "platform/codepage.h"
#include "platform/qt/translations.h"
#include "ports.h"
#include "startup_values.h"
#include "web_set_page.h"

namespace {

// How long after start the PKCS#11 module is listed in the NSS databases.
constexpr int kPkcs11RegistrationDelayMs = 3000;

// A text of the start refusal in the system's language. The middleware
// itself may be what is missing, so its language files are then read from
// where they travel with the modules: beside the program (the build) or in
// the module folder (installed). English when neither has the text.
std::string startText(const char* key, const char* english, const QStringList& folders) {
  const uint16_t id = plat::SystemDefaultLangId();
  const MiddlewareTable& mw = Mw();
  if (mw.LngLoadString && mw.LngGetDefaultItem && mw.LngSetDefaultItem) {
    SelectLanguage(mw, id);
    const std::string text = LngText("MainFrm", key);
    if (!text.empty() && text != key) return text;
  }
  char file[16] = {};
  std::snprintf(file, sizeof file, "%04X.json", static_cast<unsigned>(id));
  for (const QString& folder : folders) {
    QFile f(folder + QLatin1Char('/') + QString::fromLatin1(file));
    if (!f.open(QIODevice::ReadOnly)) continue;
    const QJsonValue text =
        QJsonDocument::fromJson(f.readAll())[QStringLiteral("MainFrm")][QString::fromLatin1(key)];
    if (text.isString()) return text.toString().toUtf8().toStdString();
  }
  return english;
}

}  // namespace

QStringList StartLanguageFolders() {
  const QString dir = QCoreApplication::applicationDirPath();
  return {dir + QStringLiteral("/lang"), dir + QStringLiteral("/" KS_MODULE_DIR_FROM_BIN "/lang")};
}

std::string StartRefusalText(const BindingProblem& p, const QStringList& langFolders) {
  if (p.entry.empty()) {
    return startText("IDS_LIBRARY_NOT_LOADED",
                     "Kestrand cannot start: this library could not be loaded:", langFolders) +
           "\n" + p.file;
  }
  return startText("IDS_LIBRARY_LACKS_ENTRY",
                   "Kestrand cannot start: this library lacks an entry point Kestrand needs:",
                   langFolders) +
         "\n" + p.file + "\n" + p.entry;
}

namespace {

// Shown before the middleware's texts can be trusted to exist: the
// middleware may be the very thing that is missing.
void refuseToStart(const BindingProblem& p) {
  qCWarning(lcKestrandApp, "cannot start: library \"%s\" %s%s", p.file.c_str(),
            p.entry.empty() ? "does not load" : "lacks ", p.entry.c_str());
  const std::string text = StartRefusalText(p, StartLanguageFolders());
  // Its OK button in the same language.
  plat::InstallQtTranslations(plat::SystemDefaultLangId());
  MessageBoxRequest r;
  r.text = text;
  r.caption = "Kestrand";
  r.icon = MbIcon::Error;
  MessageBoxes().Show(r);
}

}  // namespace

void InstallQtTextsOfInterfaceLanguage() {
  // The language the middleware's texts are in, so Qt's standard buttons
  // speak the same language as the rest of the window.
  unsigned long id = plat::SystemDefaultLangId();
  if (Mw().LngGetDefaultItem) {
    if (const char* item = Mw().LngGetDefaultItem()) {
      char* end = nullptr;
      const unsigned long parsed = std::strtoul(item, &end, 16);
      if (end != item && *end == '\0' && parsed <= 0xFFFF) id = parsed;
    }
  }
  plat::InstallQtTranslations(static_cast<uint16_t>(id));
}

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
  InstallQtTextsOfInterfaceLanguage();

  instance_ = std::make_unique<SingleInstance>(LngText("AboutDlg", "IDC_STATIC_APPUUID"));
  if (!instance_->Acquire()) {
    secondInstance_ = true;
    instance_->AskFirstToShow(AppTitle());
    return 0;
  }

  ReadStartupValues();
  std::string urlSetProblem;
  EnsureUrlSetIni(&urlSetProblem);
  if (!urlSetProblem.empty()) {
    MessageBoxRequest r;
    r.text = urlSetProblem;
    r.caption = AppTitle();
    r.icon = MbIcon::Warning;
    MessageBoxes().Show(r);
  }
  if (!doc_.OnNewDocument()) return 0;
  if (!buildFrame()) {
    view_ = nullptr;
    frame_.reset();
    sites_.reset();
    MessageBoxRequest r;
    r.text = "Failed to create empty document.";
    r.caption = AppTitle();
    r.icon = MbIcon::Error;
    MessageBoxes().Show(r);
    return 0;
  }
  frame_->hide();
  frame_->setWindowTitle(QString::fromUtf8(AppTitle()));
  frame_->ShowTrayless();
  qCInfo(lcKestrandApp, "started, language %s, %s",
         Mw().LngGetDefaultItem ? Mw().LngGetDefaultItem() : "-",
         frame_->Trayless() ? "no notification area: window shown" : "in the notification area");

  CMainFrame* frame = frame_.get();
  // Browsers read the registration when they start, so it can wait until the
  // icon is up: its modutil runs would otherwise share the machine with the
  // start. An exit before then skips it; the next start does it.
  QTimer::singleShot(kPkcs11RegistrationDelayMs, frame, [this, ini = std::string(iniPath)] {
    pkcs11Registration_ = std::thread([ini] { RegisterPkcs11ModuleOnStart(ini.c_str()); });
  });
  instance_->onShowRequest = [frame](const QString& title) {
    // As FindWindow would: only a window with exactly that title answers.
    if (frame->windowTitle() == title) frame->ShowAndActivate();
  };
  return 1;
}

bool CKestrandApp::buildFrame() {
  frame_ = std::make_unique<CMainFrame>(popupTimers, notices);
  frame_->SetTrayless(!QSystemTrayIcon::isSystemTrayAvailable());
  // The tray comes first: tokens already present are handled as insertions
  // (with the same 200 ms settle wait) while the event loop already runs.
  frame_->SetDeviceSetUpOnThread(true);
  CMainFrame* frame = frame_.get();

  // The device view with its pages is the frame's content, created before
  // the frame takes the middleware's caches.
  view_ = AttachDeviceView(*frame, std::make_unique<CCertManagePage>(),
                           std::make_unique<CWebSetPage>());
  if (!view_) return false;
  ConnectCertificateNotice(*frame);
  sites_ = MakeBankSites();
  ConnectBankSites(*frame, *sites_);
  return frame->Create();
}

int CKestrandApp::ExitInstance() {
  if (pkcs11Registration_.joinable()) pkcs11Registration_.join();
  view_ = nullptr;
  frame_.reset();
  sites_.reset();
  instance_.reset();
  if (bound_) {
    UnloadMiddleware();
    bound_ = false;
  }
  return 0;
}

CKestrandView* AttachDeviceView(CMainFrame& frame, std::unique_ptr<CPropertyPage> certPage,
                                std::unique_ptr<CPropertyPage> webSetPage) {
  pages::InstallKeyboardServices();
  auto* view = new CKestrandView(&frame, std::move(certPage), std::move(webSetPage));
  if (!view->Create()) {
    delete view;
    return nullptr;
  }
  frame.SetView(view);
  ConnectDeviceView(frame, *view);
  QObject::connect(view, &CKestrandView::PagesSettled, &frame,
                   [&frame] { frame.SetRecordedSize(frame.sizeHint()); });
  // The first fill needs the reader list of the device set-up, which the
  // frame runs as it is created.
  QObject::connect(
      &frame, &CMainFrame::DevicesSetUp, view, [view] { view->OnInitialUpdate(); },
      Qt::SingleShotConnection);
  return view;
}

void ConnectDeviceView(CMainFrame& frame, IDeviceView& view) {
  // Same thread, called at once: the view has listed again before the frame
  // checks the PIN tag.
  QObject::connect(&frame, &CMainFrame::DevicesChanged, &frame, [&view] { view.RefreshDevices(); });
  QObject::connect(&frame, &CMainFrame::RefreshButtonWanted, &frame,
                   [&view] { view.OnRefreshButton(); });
  QObject::connect(&frame, &CMainFrame::PinPageWanted, &frame,
                   [&view](const std::string& reader) { view.ShowPinPage(reader); });
}

void ConnectCertificateNotice(CMainFrame& frame) {
  QObject::connect(
      &frame, &CMainFrame::CertificateNoticeDue, &frame,
      [&frame](const std::string& reader) { frame.ShowNoticeText(CertificateNoticeText(reader)); });
}

void ConnectBankSites(CMainFrame& frame, CBankSites& sites) {
  QObject::connect(&frame, &CMainFrame::BankSitesWanted, &sites,
                   [&sites](int action) { sites.OnBankSites(static_cast<uintptr_t>(action)); });
  QObject::connect(&frame, &CMainFrame::CertRequestSiteWanted, &sites,
                   [&sites] { sites.OnCertRequestSite(1); });
  QObject::connect(&sites, &CBankSites::BrowserStarted, &frame, &CMainFrame::WakeBrowserWatch);
  QObject::connect(&sites, &CBankSites::FrontWanted, &frame, &CMainFrame::BringToFrontIfShown);
  frame.SetBrowserWatch(&sites);
  // Sites that go before the frame leave its timer nothing to tick.
  QObject::connect(&sites, &QObject::destroyed, &frame,
                   [&frame] { frame.SetBrowserWatch(nullptr); });
}
