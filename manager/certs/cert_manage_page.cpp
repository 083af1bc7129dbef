/*
 * Shows the current token's key containers as a tree, describes the selected entry, and writes the
 * selected certificate to a private temporary file for the viewer. OnInitDialog allocates the
 * certificate buffer and icons, and OnSetActive resizes the widgets and calls buildTree, which
 * reads the container list and adds a top-level entry per certificate with one child carrying
 * kExchangeEntry or kSignatureEntry. Selection runs OnSelChanged, which either lists a container's
 * children or reads and decodes a certificate into certificate_ through showCertificate.
 * OnViewCert, from the button or a double-click, writes the bytes that read left and passes the
 * path to Opener.
 */
#include "cert_manage_page.h"

#include <fcntl.h>
#include <unistd.h>
#include <QBitmap>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTreeWidget>
#include <cstdio>
#include <new>

#include "cert_expiry.h"
#include "cert_viewer_dlg.h"
#include "container_list.h"
#include "current_device.h"
#include "middleware_table.h"
#include "page_support.h"
#include "platform/cert.h"
#include "platform/paths.h"
#include "platform/tempfile.h"
#include "soft_keyboard.h"

namespace {

constexpr const char* kSection = "CertManagePage";

std::string text(const char* key) { return LngText(kSection, key); }
QString q(const std::string& s) { return QString::fromUtf8(s.c_str()); }

// " %d-%d-%d ": no zero padding, one blank either side.
std::string dateText(time_t utc) {
  const plat::cert::SystemTime t = plat::cert::LocalTime(utc);
  char buf[64] = {};
  // The blanks let the result sit straight between the IDS_VALIDITY and IDS_TO labels without
  // spaces of its own.
  std::snprintf(buf, sizeof buf, " %d-%d-%d ", t.year, t.month, t.day);
  return buf;
}

// Writes all bytes to a new file only this user can read; false on any failure.
bool writeNewFile(const std::string& path, const uint8_t* data, size_t size) {
  // The name was just made unique; O_EXCL still refuses a file planted
  // there since, and O_NOFOLLOW a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    // write may store fewer bytes than asked, so the loop resumes at the first unwritten byte
    // until all `size` bytes are out.
    const ssize_t n = ::write(fd, data + done, size - done);
    // An error or a zero-byte write ends the attempt, and the descriptor is closed first so it
    // does not leak.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

// A function-local static, made on first call and shared by every page, so a test's replacement
// stays in force until another is set.
CCertManagePage::FileOpener& CCertManagePage::Opener() {
  // Our own viewer: a desktop without a certificate handler would pass the
  // file to a browser's download question, or to nothing.
  static FileOpener opener = [](const std::string& path) { CCertViewerDlg::ShowFile(path); };
  return opener;
}

CCertManagePage::CCertManagePage(QWidget* parent) : CPropertyPage(244, 215, parent) {
  tree_ = Place(new QTreeWidget, IDC_TREE, 6, 9, 231, 61);
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  description_ = Place(new QPlainTextEdit, IDC_DESCRIPTION, 6, 77, 232, 44);
  description_->setReadOnly(true);
  description_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view_ = Place(new QPushButton, IDC_VIEW_CERT, 81, 154, 60, 21);
  view_->setDefault(true);
  view_->setEnabled(false);
  connect(tree_, &QTreeWidget::itemSelectionChanged, this, [this] { OnSelChanged(); });
  connect(tree_, &QTreeWidget::itemDoubleClicked, this,
          [this](QTreeWidgetItem* item, int) { OnDblClick(item); });
  connect(view_, &QPushButton::clicked, this, [this] { OnViewCert(); });
}

CCertManagePage::~CCertManagePage() = default;

bool CCertManagePage::OnInitDialog() {
  view_->setText(q(text("IDC_VIEW_CERT")));
  // The tree and the description box have no caption beside them; these
  // names are what a screen reader speaks for them.
  tree_->setAccessibleName(q(text("IDS_CERT_TREE")));
  description_->setAccessibleName(q(text("IDS_DESCRIPTION")));
  try {
    // The buffer gets its full CERT_BUFFER_SIZE once; buildTree does nothing while it is empty, so
    // after an allocation failure the page stays blank.
    certificate_.assign(CERT_BUFFER_SIZE, 0);
  } catch (const std::bad_alloc&) {
    pages::Box(text("IDS_MEMORY_NOT_ENOUGH"), MbIcon::Error);
    return false;
  }
  // Bitmap 137: a strip of 16-pixel images on magenta.
  QPixmap strip(QStringLiteral(":/images/certtree_137.png"));
  if (!strip.isNull()) {
    strip.setMask(strip.createMaskFromColor(QColor(0xFF, 0x00, 0xFF)));
    // The width check stops at the strip's end, so a narrower strip fills fewer than three icons
    // and leaves the rest null.
    for (int i = 0; i < 3 && i * 16 < strip.width(); ++i)
      images_[i] = QIcon(strip.copy(i * 16, 0, 16, 16));
  }
  tree_->setIconSize(QSize(16, 16));
  tree_->clear();
  setDescription({});
  view_->setEnabled(false);
  // Saved once so OnSetActive sizes from these fixed rectangles; each activation then gives the
  // same size instead of growing by 20 again.
  treeRect_ = tree_->geometry();
  descriptionRect_ = description_->geometry();
  return true;
}

bool CCertManagePage::isActivePage() const {
  // Inside a sheet the tree is built only while this page is on top.
  for (QWidget* p = parentWidget(); p; p = p->parentWidget()) {
    if (auto* tabs = qobject_cast<QTabWidget*>(p)) return tabs->currentWidget() == this;
  }
  return true;
}

bool CCertManagePage::OnSetActive() {
  EnsureCreated();
  kestrand::CloseSoftKeyboard();
  {
    std::lock_guard<std::recursive_mutex> lock(DeviceLock());
    CurrentDevice().lastActivePage = kPageIndex;
  }
  tree_->setGeometry(10, 16, treeRect_.width(), treeRect_.height() + 20);
  description_->setGeometry(10, 132, descriptionRect_.width(), descriptionRect_.height() + 20);
  view_->setEnabled(false);
  tree_->clear();
  setDescription({});
  buildTree();
  return true;
}

QTreeWidgetItem* CCertManagePage::addEntry(QTreeWidgetItem* parent, const QString& label, int image,
                                           uint32_t data) {
  auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
  item->setText(0, label);
  item->setIcon(0, images_[image]);
  item->setData(0, Qt::UserRole, QVariant::fromValue<quint32>(data));
  return item;
}

// A null item or one without data gives 0, which has neither kContainerBit nor kCertificateBit, so
// selection and view ignore it.
uint32_t CCertManagePage::EntryData(const QTreeWidgetItem* item) {
  return item ? item->data(0, Qt::UserRole).value<quint32>() : 0;
}

std::string CCertManagePage::withState(const std::string& label, const std::string& container,
                                       uint32_t keySpec) const {
  // Beyond the design: whether the certificate can be used today, as
  // holders of other tokens see it in their lists.
  const auto state = CertificateValidity(CurrentDeviceName(), container, keySpec);
  return state ? label + " (" + text(ValidityKey(*state)) + ")" : label;
}

void CCertManagePage::buildTree() {
  if (!isActivePage() || certificate_.empty()) return;
  pages::WaitCursor wait;
  // A nonzero value from HRGetTwoRSAType gives exchange and signature certificates distinct
  // labels; zero labels both IDS_CERT.
  uint32_t two = 0;
  Mw().HRGetTwoRSAType(&two);
  exchangeLabel_ = text(two ? "IDS_KEYEXCHANGE_CERT" : "IDS_CERT");
  signatureLabel_ = text(two ? "IDS_SIGNATURE_CERT" : "IDS_CERT");
  view_->setEnabled(false);
  {
    // Blocking signals while clearing and filling keeps OnSelChanged from running for each removed
    // or added item.
    QSignalBlocker block(tree_);
    tree_->clear();
  }
  setDescription({});

  if (const auto list = ReadContainerList(CurrentDeviceName())) {
    QSignalBlocker block(tree_);
    for (size_t i = 0; i < CSPCTRL_SLOT_COUNT; ++i) {
      const ContainerRecord r = ReadContainerRecord(*list, i);
      // Bit 1 of keyFlags with exchangeCert, or bit 2 with signatureCert, yields an entry. Slot 3
      // with flags 3 and both certificates gives two top-level entries with data 0x1003, whose
      // children use key spec 1 and 2.
      if (r.inUse == 0) continue;
      const uint32_t data = kContainerBit | static_cast<uint32_t>(i);
      if ((r.keyFlags & 1u) && r.exchangeCert) {
        QTreeWidgetItem* c = addEntry(nullptr, q(r.name), 0, data);
        addEntry(c, q(withState(exchangeLabel_, r.name, 1)), 2, kExchangeEntry);
      }
      if ((r.keyFlags & 2u) && r.signatureCert) {
        QTreeWidgetItem* c = addEntry(nullptr, q(r.name), 0, data);
        addEntry(c, q(withState(signatureLabel_, r.name, 2)), 2, kSignatureEntry);
      }
    }
  }
  // Once the blocker is gone, making the first entry current raises one selection change, so
  // description and button match it; an empty tree gets the same reset by a direct call.
  if (QTreeWidgetItem* first = tree_->topLevelItem(0)) {
    tree_->setCurrentItem(first);  // runs the selection handling
  } else {
    OnSelChanged();
  }
}

void CCertManagePage::OnSelChanged() {
  // Reset first, so any early return below leaves an empty description and a disabled button.
  view_->setEnabled(false);
  setDescription({});
  const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
  if (selected.isEmpty()) return;
  QTreeWidgetItem* item = selected.front();
  const uint32_t data = EntryData(item);
  if (data & kContainerBit) {
    showContainer(item);
  } else if (data & kCertificateBit) {
    QTreeWidgetItem* parent = item->parent();
    if (!parent) return;
    // The key spec is bits 16 to 19 of the entry data: 0x110000 gives 1 and 0x120000 gives 2. The
    // container name is the parent entry's label.
    showCertificate(parent->text(0).toStdString(), (data >> 16) & 0xF);
  }
}

void CCertManagePage::setDescription(std::string text) {
  descriptionText_ = std::move(text);
  QString shown = q(descriptionText_);
  // Only the shown copy uses "\n"; the stored text keeps "\r\n" for DescriptionText.
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  description_->setPlainText(shown);
}

void CCertManagePage::showContainer(QTreeWidgetItem* item) {
  std::string out =
      text("IDS_CONTAINER") + item->text(0).toStdString() + text("IDS_RIGHT_PARENTHESIS");
  for (int i = 0; i < item->childCount(); ++i)
    out += "\r\n  " + item->child(i)->text(0).toStdString();
  setDescription(out);
}

void CCertManagePage::showCertificate(const std::string& container, uint32_t keySpec) {
  // length goes in as the buffer's capacity and comes back as the number of bytes read.
  uint32_t length = CERT_BUFFER_SIZE;
  const std::string device = CurrentDeviceName();
  if (Mw().HC_ReadCert(nullptr, device.c_str(), container.c_str(), keySpec, certificate_.data(),
                       &length) != VR_OK) {
    return;
  }
  // The view action writes exactly what this read left, never past the buffer.
  certificateLength_ = std::min<uint32_t>(length, CERT_BUFFER_SIZE);
  const auto cert = plat::cert::Certificate::FromDer(certificate_.data(), certificateLength_);
  if (!cert) return;
  const std::string subject = plat::cert::SimpleDisplayName(*cert, plat::cert::NameSide::Subject);
  const std::string issuer = plat::cert::SimpleDisplayName(*cert, plat::cert::NameSide::Issuer);
  const std::string out = text("IDS_ISSUE_TO") + subject + "\r\n" + text("IDS_ISSUER") + issuer +
                          "\r\n" + text("IDS_VALIDITY") + dateText(cert->NotBeforeUtc()) +
                          text("IDS_TO") + dateText(cert->NotAfterUtc());
  setDescription(out);
  view_->setEnabled(true);
}

void CCertManagePage::OnDblClick(QTreeWidgetItem* item) {
  // Only a double-click on the current item views it; OnViewCert itself ignores container entries.
  if (item && item == tree_->currentItem()) OnViewCert();
}

void CCertManagePage::OnViewCert() {
  const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
  if (selected.isEmpty() || !(EntryData(selected.front()) & kCertificateBit)) return;
  pages::WaitCursor wait;
  // The ".cer" suffix is appended after the name was made unique; a file already at the suffixed
  // name makes O_EXCL in writeNewFile fail, which shows the message below.
  const auto unique = plat::GetTempFileName(plat::TempDir(), "Cert", 0);
  const std::string path = unique ? unique->path.string() + ".cer" : std::string();
  if (path.empty() || !writeNewFile(path, certificate_.data(), certificateLength_)) {
    pages::Box(text("IDS_CREATE_TMPFILE_FAIL"), MbIcon::Error);
    return;
  }
  // An empty opener, as a test may set, skips showing without an error.
  if (Opener()) Opener()(path);
}
