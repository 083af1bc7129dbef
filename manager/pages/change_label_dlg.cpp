/*
 * Builds the modal dialog that reads a user PIN and a new token label. The constructor lays out
 * the controls in dialog units and wires the signals, then OnInitDialog fills in the texts and the
 * caption. Each edit change re-runs UpdateOkButton, and a PIN change first passes the middleware's
 * keyboard policy, which can clear the field. OnOK copies both values out and clears the PIN edit
 * before accepting, and done closes the on-screen keyboard on every close.
 */
#include "change_label_dlg.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "dialog_units.h"
#include "middleware_table.h"
#include "soft_keyboard.h"
#include "startup_values.h"

namespace {
// The language section that every text of the dialog is read from.
constexpr const char* kSection = "ChangeLabelDlg";
// The label a token keeps, in bytes of the system code page.
constexpr int kLabelMax = 32;
constexpr int kPinMax = 128;
// Pixels a title bar takes besides its caption: icon, buttons, margins.
constexpr int kTitleBarRoom = 140;
}  // namespace

CChangeLabelDlg::CChangeLabelDlg(QWidget* parent) : QDialog(parent) {
  setFont(pages::DialogFont());
  const kestrand::DialogUnits u(pages::DialogFont());
  setFixedSize(u.toPixels(171, 115));
  setModal(true);

  auto* pinText = new QLabel(this);
  pinText->setGeometry(u.toPixels(8, 13, 24, 8));
  // OnInitDialog finds the static labels by these object names, so the names must match there.
  pinText->setObjectName(QStringLiteral("ctl1078"));
  pin_ = new QLineEdit(this);
  pin_->setGeometry(u.toPixels(34, 9, 105, 15));
  pin_->setEchoMode(QLineEdit::Password);
  pin_->setMaxLength(kPinMax);
  auto* labelText = new QLabel(this);
  labelText->setGeometry(u.toPixels(8, 34, 24, 8));
  labelText->setObjectName(QStringLiteral("ctl1079"));
  label_ = new QLineEdit(this);
  label_->setGeometry(u.toPixels(34, 30, 105, 15));
  label_->setMaxLength(kLabelMax);
  auto* tips = new QLabel(this);
  tips->setGeometry(u.toPixels(11, 49, 155, 41));
  tips->setWordWrap(true);
  tips->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  tips->setObjectName(QStringLiteral("ctl1057"));
  ok_ = new QPushButton(this);
  ok_->setGeometry(u.toPixels(16, 97, 50, 17));
  ok_->setDefault(true);
  // OK starts disabled, and OnInitDialog's first UpdateOkButton pass sets its real state.
  ok_->setEnabled(false);
  cancel_ = new QPushButton(this);
  cancel_->setGeometry(u.toPixels(85, 97, 50, 17));

  // Screen readers name each field by its label.
  pinText->setBuddy(pin_);
  labelText->setBuddy(label_);

  connect(pin_, &QLineEdit::textChanged, this, [this] {
    OnPinChanged();
    UpdateOkButton();
  });
  // The filter opens the on-screen keyboard whenever the PIN field gets the focus or a click.
  pin_->installEventFilter(this);
  connect(label_, &QLineEdit::textChanged, this, [this] { UpdateOkButton(); });
  connect(ok_, &QPushButton::clicked, this, [this] { OnOK(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
  OnInitDialog();
}

CChangeLabelDlg::~CChangeLabelDlg() = default;

bool CChangeLabelDlg::OnInitDialog() {
  findChild<QLabel*>(QStringLiteral("ctl1078"))->setText(pages::Text(kSection, "IDC_STATIC_PIN"));
  findChild<QLabel*>(QStringLiteral("ctl1079"))->setText(pages::Text(kSection, "IDC_STATIC_LABEL"));
  ok_->setText(pages::Text(kSection, "IDOK"));
  cancel_->setText(pages::Text(kSection, "IDCANCEL"));
  findChild<QLabel*>(QStringLiteral("ctl1057"))->setText(pages::Text(kSection, "IDS_TIPS_GRANGER"));
  setWindowTitle(pages::Text(kSection, "IDS_REVISE") + QString::fromUtf8(ProductName()) +
                 pages::Text(kSection, "IDS_NAME"));
  // A caption wider than the template would be cut by the window manager:
  // the dialog grows to hold it, with room for the title bar's buttons.
  const int titleWidth =
      QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(windowTitle()) +
      kTitleBarRoom;
  // The dialog only grows here and never shrinks. For example, a caption 300 pixels wide needs 440
  // pixels, so a dialog 350 pixels wide is widened to 440.
  if (titleWidth > width()) setFixedWidth(titleWidth);
  UpdateOkButton();
  return true;
}

void CChangeLabelDlg::UpdateOkButton() {
  // Lengths as the token sees them: bytes of the system code page.
  const qsizetype labelBytes = label_->text().toUtf8().size();
  const pages::SecretText pin = pages::ReadSecret(pin_);
  const bool labelOk = labelBytes >= 1 && labelBytes <= kLabelMax;
  const bool pinOk = pin.size() >= PinLenMin() && pin.size() <= PinLenMax();
  ok_->setEnabled(labelOk && pinOk);
}

void CChangeLabelDlg::OnPinChanged() {
  // Clearing the field at the end re-enters this handler through textChanged, and this early
  // return stops a second warning box.
  if (pin_->text().isEmpty()) return;
  uint32_t mode = 0;
  Mw().HRGetSoftKeyBoardMode(&mode);
  // The flag is read and then cleared on each non-empty change, so each change must come from the
  // on-screen keyboard anew.
  const bool typedOnScreen = kestrand::KeyboardTypedFlag();
  kestrand::ClearKeyboardTypedFlag();
  const char* refusal = nullptr;
  if (mode == 2 && !typedOnScreen) refusal = "MV_FULLFORMSKBM";
  if (mode == 1 && !typedOnScreen && Mw().HRIsInputNumber(pages::ReadSecret(pin_).c_str()) == 1)
    refusal = "MV_NUMFORMSKBM";
  if (!refusal) return;
  pages::Box(LngText("ChangePINPage", refusal), MbIcon::Warning);
  pin_->clear();
}

void CChangeLabelDlg::OnPinFocus() {
  kestrand::SetReturnFocusWindow(pin_);
  kestrand::ShowSoftKeyboard(this);
  pin_->setFocus();
}

bool CChangeLabelDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == pin_ &&
      (event->type() == QEvent::FocusIn || event->type() == QEvent::MouseButtonPress)) {
    OnPinFocus();
  }
  // The base result is returned, so the field still receives its focus and click events.
  return QDialog::eventFilter(watched, event);
}

void CChangeLabelDlg::done(int result) {
  // accept and reject both end here, so the keyboard closes on OK, Cancel or Escape.
  kestrand::CloseSoftKeyboard();
  QDialog::done(result);
}

void CChangeLabelDlg::OnOK() {
  // OnOK is public, so this guard makes a direct call obey the same enable rule as the button.
  if (!ok_->isEnabled()) return;
  userPin_ = pages::ReadSecret(pin_);
  newLabel_ = label_->text().toUtf8().toStdString();
  // The edit's copy of the PIN goes with the dialog's answer.
  pin_->clear();
  accept();
}
