// The wizard sheet and its pages.
#include "wizard/wizard_sheet.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPainter>
#include <QScreen>
#include <QStyle>

#include "core/result_text.h"
#include "wizard/artwork.h"
#include "wizard/resources.h"

namespace ostak::wizard {

// ---------------------------------------------------------------------------------------
DialogUnits::DialogUnits(const QFont& font) {
  // The system's average character width: the width of the 52 letters, halved and rounded
  // up from a 26th; the height is the font's full line height.
  QFontMetrics fm(font);
  int width = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  cx_ = std::max(1, (width / 26 + 1) / 2);
  cy_ = std::max(1, fm.height());
}

QFont DialogFont() {
  QFont font = QGuiApplication::font();
  font.setFamilies({QStringLiteral("MS Shell Dlg"), QStringLiteral("Tahoma"), QStringLiteral("DejaVu Sans"),
                    QStringLiteral("Sans Serif")});
  font.setPointSizeF(8.5);
  return font;
}

namespace {
// The gap between two controls side by side, in dialog units.
constexpr int kControlGapDlu = 4;

// The width a push button needs to show its label whole: the label with the style's margin
// and frame around it.
int ButtonWidthForLabel(const QPushButton* button) {
  const QStyle* style = button->style();
  const int label = QFontMetrics(button->font()).size(Qt::TextShowMnemonic, button->text()).width();
  return label + style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
         2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
}
}  // namespace

// ---------------------------------------------------------------------------------------
CWizardPage::CWizardPage(int dialog_id, int width_dlu, int height_dlu) : dialog_id_(dialog_id), units_(DialogFont()) {
  setFont(DialogFont());
  setTitle(QString());
  // A sheet gives every page the size of its largest dialog (the Welcome page's), so the
  // picture stays at the top and controls that reach past a smaller dialog's edge are whole.
  (void)width_dlu;
  (void)height_dlu;
  setFixedSize(units_.X(284), units_.Y(185));
  // The invisible picture frame 1006 at 0, 0, 284 x 50.
  frame_ = units_.Rect(0, 0, 284, 50);
  LoadSidePicture(qGuiApp ? qGuiApp->devicePixelRatio() : 1.0);
}

void CWizardPage::LoadSidePicture(qreal device_pixel_ratio) {
  // High-colour displays get the 24-bit picture, palette displays the 8-bit one, anything
  // else the 16-colour one.
  QScreen* screen = QGuiApplication::primaryScreen();
  int depth = screen ? screen->depth() : 24;
  QImage image;
  if (depth >= 16)
    image = LoadBitmapResource(kBitmapSide24, device_pixel_ratio);
  else if (depth >= 8)
    image = LoadBitmapResource(kBitmapSide8, device_pixel_ratio);
  if (image.isNull()) image = LoadBitmapResource(kBitmapSide4, device_pixel_ratio);
  if (!image.isNull()) picture_ = QPixmap::fromImage(image);
}

int CWizardPage::OnDeviceFound(PlayerRecord* record) {
  delete record;  // the callee owns it
  return 0;
}

void CWizardPage::paintEvent(QPaintEvent*) {
  if (window()->isMinimized()) return;
  QPainter p(this);
  p.fillRect(frame_, Qt::white);
  // The picture at its own size from the frame's top-left corner, on white; drawn for the
  // screen's pixel ratio so it stays sharp when the desktop is scaled.
  const qreal dpr = devicePixelRatioF();
  if (picture_.isNull() || !qFuzzyCompare(picture_.devicePixelRatio(), dpr)) LoadSidePicture(dpr);
  if (!picture_.isNull()) p.drawPixmap(frame_.topLeft(), picture_);
  // Sunken border: shadow on top and left, highlight on bottom and right.
  const QPalette& pal = palette();
  p.setPen(pal.color(QPalette::Dark));
  p.drawLine(frame_.topLeft(), frame_.topRight());
  p.drawLine(frame_.topLeft(), frame_.bottomLeft());
  p.setPen(pal.color(QPalette::Light));
  p.drawLine(frame_.bottomLeft(), frame_.bottomRight());
  p.drawLine(frame_.topRight(), frame_.bottomRight());
}

QLabel* CWizardPage::AddStatic(int x, int y, int w, int h, const QString& text) {
  auto* label = new QLabel(text, this);
  label->setGeometry(units_.Rect(x, y, w, h));
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  label->setTextFormat(Qt::PlainText);
  label->setContentsMargins(0, 0, 0, 0);
  return label;
}

void CWizardPage::SetWizardButtons(uint32_t flags) {
  if (CWizard* sheet = GetWizard()) sheet->SetWizardButtons(flags);
}

CWizard* CWizardPage::GetWizard() const { return static_cast<CWizard*>(wizard()); }

// ---------------------------------------------------------------------------------------
CWizardWelcome::CWizardWelcome() : CWizardPage(kDialogWelcome, 284, 185) {
  text_1015_ = AddStatic(0, 54, 284, 18, FormatMessage1(LoadString(kIdsWelcomeVersion), kFirmwareVersionText));
  text_1016_ = AddStatic(0, 73, 284, 109, LoadString(kIdsWelcomeBattery));
  text_1015_->setObjectName(QStringLiteral("1015"));
  text_1016_->setObjectName(QStringLiteral("1016"));
}

bool CWizardWelcome::OnSetActive() {
  CWizard* sheet = GetWizard();
  sheet->ResetResult();
  SetWizardButtons(kWizNext);
  sheet->EnableCancel(true);
  return true;
}

// ---------------------------------------------------------------------------------------
CAnimateCtrl::CAnimateCtrl(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setInterval(90);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { Step(); });
}

bool CAnimateCtrl::Open(int resource_id) {
  if (AnimationFrame(resource_id, 0).isNull()) return false;
  resource_ = resource_id;
  frame_ = 0;
  update();
  return true;
}

void CAnimateCtrl::Play(int from, int to, int /*repeat: always without end here*/) {
  if (!resource_) return;
  from_ = std::clamp(from, 0, kAnimationFrames - 1);
  to_ = std::clamp(to, from_, kAnimationFrames - 1);
  frame_ = from_;
  timer_.start();
  update();
}

void CAnimateCtrl::Stop() { timer_.stop(); }

void CAnimateCtrl::Close() {
  timer_.stop();
  resource_ = 0;
  update();
}

void CAnimateCtrl::Step() {
  frame_ = frame_ >= to_ ? from_ : frame_ + 1;
  update();
}

void CAnimateCtrl::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The page hands the animation the window colour as its background.
  p.fillRect(rect(), palette().color(QPalette::Base));
  if (!resource_) return;
  // The frame at its own size (80 x 50), centred, drawn for the screen's pixel ratio.
  QImage frame = AnimationFrame(resource_, frame_, devicePixelRatioF());
  if (frame.isNull()) return;
  QRect target(QPoint(0, 0), QSize(kAnimationWidth, kAnimationHeight));
  target.moveCenter(rect().center());
  p.drawImage(target, frame);
}

// ---------------------------------------------------------------------------------------
CWizardDevices::CWizardDevices() : CWizardPage(kDialogDevices, 280, 173) {
  // OnCreate: the text shown by an empty list after a scan.
  empty_text_ = LoadString(kIdsNoPlayers);
  const DialogUnits& u = Units();
  list_ = new CListCtrlEx(this);
  list_->setGeometry(u.Rect(1, 55, 283, 93));
  list_->setObjectName(QStringLiteral("1010"));
  refresh_ = new QPushButton(Tr(kTextRefresh), this);
  // Refresh keeps its right edge (the list's) and grows to the left when its label needs more
  // than the dialog's 48 units (the Japanese one does); the format box beside it then ends a
  // control gap before it.
  QRect refresh_rect = u.Rect(236, 152, 48, 14);
  refresh_rect.setLeft(std::min(refresh_rect.left(), refresh_rect.right() + 1 - ButtonWidthForLabel(refresh_)));
  refresh_->setGeometry(refresh_rect);
  refresh_->setObjectName(QStringLiteral("1013"));
  refresh_->setAutoDefault(false);  // Return stays with the sheet's Next
  animation_ = new CAnimateCtrl(this);
  animation_->setGeometry(u.Rect(8, 74, 264, 66));
  animation_->setObjectName(QStringLiteral("1014"));
  animation_->hide();
  format_box_ = new QCheckBox(Tr(kTextFormatBox), this);
  QRect box_rect = u.Rect(1, 153, 223, 13);
  box_rect.setRight(std::min(box_rect.right(), refresh_rect.left() - u.X(kControlGapDlu) - 1));
  format_box_->setGeometry(box_rect);
  format_box_->setObjectName(QStringLiteral("1017"));
  format_box_->hide();

  // OnInitDialog: the two columns, the icon strip and the animation over the list's client
  // area below its header.
  list_->InsertColumn(0, LoadString(kIdsColumnPlayer), 300);
  list_->InsertColumn(1, LoadString(kIdsColumnVersion), 121);
  list_->SetImageList(CreateImageListFromBitmap(kBitmapIcons24, kBitmapIcons4, kBitmapIcons4, 16, kIconMaskColor));
  list_->ensurePolished();
  int header_height = list_->header()->sizeHint().height();
  QRect client =
      list_->geometry().adjusted(list_->frameWidth(), list_->frameWidth(), -list_->frameWidth(), -list_->frameWidth());
  client.setTop(client.top() + header_height);
  animation_->setGeometry(client);

  list_->on_item_changed = [this] { OnItemChanged(); };
  list_->on_double_click = [this] { OnDblClkList(); };
  QObject::connect(refresh_, &QPushButton::clicked, this, [this] { OnRefresh(); });
}

void CWizardDevices::StartScanRound() {
  ShowScanning();
  record_.Reset();
  list_->DeleteAllItems();
  GetWizard()->StartScan();
}

bool CWizardDevices::OnSetActive() {
  if (!scanning_) StartScanRound();
  return true;
}

void CWizardDevices::OnRefresh() {
  if (!scanning_) StartScanRound();
}

void CWizardDevices::ShowScanning() {
  scanning_ = true;
  list_->SetEmptyText(QString());
  animation_->raise();
  if (animation_->Open(kAnimationSearch)) animation_->Play(0, 12, -1);
  animation_->show();
  UpdateControls();
}

void CWizardDevices::ShowScanFinished() {
  scanning_ = false;
  animation_->Close();
  animation_->hide();
  list_->SetEmptyText(empty_text_);
  UpdateControls();
}

void CWizardDevices::UpdateControls() {
  if (scanning_) {
    format_box_->hide();
    refresh_->setEnabled(false);
    SetWizardButtons(0);
    return;
  }
  refresh_->setEnabled(true);
  if (record_.HasDevice()) {
    SetWizardButtons(kWizBack | kWizNext);
    format_box_->setVisible(record_.product_id == 0x5210);
  } else {
    SetWizardButtons(kWizBack);
    format_box_->hide();
  }
}

void CWizardDevices::OnItemChanged() {
  RefPtr<CItem> item;
  if (list_->GetSelectedCount() == 1) item = list_->GetSelectedItem();
  if (auto* player = dynamic_cast<PlayerListItem*>(item.get()))
    record_ = player->Record();
  else
    record_.Reset();
  UpdateControls();
}

void CWizardDevices::OnDblClkList() {
  // The first row is selected while the scan still runs; Next is not offered until it ends,
  // and a double-click must not leave early either: the scan's end would reach the Flash page
  // as the upgrade's result.
  if (!scanning_ && record_.HasDevice()) GetWizard()->PressButton(kPressNext);
}

int CWizardDevices::OnDeviceFound(PlayerRecord* record) {
  std::unique_ptr<PlayerRecord> owned(record);
  if (!owned) return 0;
  int row = list_->AddItem(PlayerListItem::Create(*owned));
  if (row == 0) list_->SelectRow(0);
  return 0;
}

int CWizardDevices::OnJobFinished(int32_t, HRESULT result) {
  ShowScanFinished();
  // A scan that found nothing because a drive was refused for lack of rights says so, in
  // place of "No players could be found.".
  if (result == E_SCSI_ACCESS_DENIED && list_->GetItemCount() == 0)
    list_->SetEmptyText(ForDisplay(QString::fromStdString(ResultToText(result, WizardLanguage()))));
  return 0;
}

int CWizardDevices::OnWizardNext() {
  record_.flags = kRecordDefaultFlags;
  // The box counts only while it is offered: a tick left from an earlier selection must not
  // format a player for which the box is hidden.
  if (format_box_->isChecked() && record_.product_id == 0x5210 && GetWizard()->AskYesNo(LoadString(kIdsConfirmFormat)))
    record_.flags = kRecordDefaultFlags | kFlagFormat;
  GetWizard()->ChosenRecord() = record_;
  return 0;
}

// ---------------------------------------------------------------------------------------
CWizardFlash::CWizardFlash() : CWizardPage(kDialogFlash, 280, 138) {
  const DialogUnits& u = Units();
  progress_ = new QProgressBar(this);
  progress_->setGeometry(u.Rect(7, 86, 266, 12));
  progress_->setObjectName(QStringLiteral("1003"));
  progress_->setTextVisible(false);
  AddStatic(7, 55, 266, 29, Tr(kTextFlashInfo));
}

bool CWizardFlash::OnSetActive() {
  progress_->setRange(0, 0);
  progress_->setValue(0);
  // A range of 0 to 0 is a busy indicator in Qt; an empty bar is what the page shows until
  // the first progress report.
  progress_->setRange(0, 1);
  progress_->setValue(0);
  busy_ = true;
  SetWizardButtons(0);
  GetWizard()->StartUpgrade();
  return true;
}

int CWizardFlash::OnProgress(int32_t, uint32_t done, uint32_t total) {
  // QProgressBar takes int; large totals are scaled down alike.
  uint32_t shift = 0;
  while ((total >> shift) > 0x7FFFFFFFu) ++shift;
  progress_->setRange(0, static_cast<int>(total >> shift));
  progress_->setValue(static_cast<int>(std::min(done, total) >> shift));
  return 0;
}

int CWizardFlash::OnJobFinished(int32_t, HRESULT result) {
  busy_ = false;
  // The cancel question asked about an upgrade that has now ended.
  GetWizard()->CloseQuestion();
  GetWizard()->SetResult(result);
  GetWizard()->PressButton(kPressNext);
  return 0;
}

bool CWizardFlash::OnQueryCancel() {
  if (!busy_) return true;
  return GetWizard()->AskYesNo(LoadString(kIdsCancelUpgrade));
}

// ---------------------------------------------------------------------------------------
CWizardComplete::CWizardComplete() : CWizardPage(kDialogComplete, 280, 138) {
  text_1004_ = AddStatic(7, 55, 255, 32, Tr(kTextCompleteInitial));
  text_1009_ = AddStatic(8, 91, 254, 40, Tr(kTextDetailsInitial));
  text_1004_->setObjectName(QStringLiteral("1004"));
  text_1009_->setObjectName(QStringLiteral("1009"));
}

bool CWizardComplete::OnSetActive() {
  CWizard* sheet = GetWizard();
  HRESULT result = sheet->Result();
  if (Succeeded(result)) {
    text_1004_->setText(LoadString(kIdsUpgradeSucceeded));
    text_1009_->setText(QString());
  } else if (result == E_NOT_FIRMWARE_MODE) {
    text_1004_->setText(LoadString(kIdsUpgradeFailed));
    text_1009_->setText(LoadString(kIdsNotRecoveryMode));
  } else {
    text_1004_->setText(LoadString(kIdsUpgradeFailed));
    text_1009_->setText(sheet->GetResultText());
  }
  SetWizardButtons(kWizBack | kWizFinish);
  sheet->EnableCancel(false);
  return true;
}

// ---------------------------------------------------------------------------------------
CWizard::CWizard(std::unique_ptr<IUpgradeWorker> worker, QObject* ui_receiver) : worker_(std::move(worker)) {
  setWindowTitle(LoadString(kIdsCaption));
  setWizardStyle(QWizard::ClassicStyle);
  setOption(QWizard::NoBackButtonOnStartPage, false);
  setOption(QWizard::HaveCustomButton1, true);
  setOption(QWizard::HaveCustomButton2, true);
  setOption(QWizard::HaveCustomButton3, true);
  setOption(QWizard::NoDefaultButton, true);
  setButtonText(QWizard::CustomButton1, Tr(kTextBack));
  setButtonText(QWizard::CustomButton2, Tr(kTextNext));
  setButtonText(QWizard::CustomButton3, Tr(kTextFinish));
  setButtonText(QWizard::CancelButton, Tr(kTextCancel));
  setButtonLayout({QWizard::Stretch, QWizard::CustomButton1, QWizard::CustomButton2, QWizard::CustomButton3,
                   QWizard::CancelButton});
  back_ = static_cast<QPushButton*>(button(QWizard::CustomButton1));
  next_ = static_cast<QPushButton*>(button(QWizard::CustomButton2));
  finish_ = static_cast<QPushButton*>(button(QWizard::CustomButton3));
  cancel_ = static_cast<QPushButton*>(button(QWizard::CancelButton));
  // A focused button does not become the default: Return always means Next (or Finish), Space
  // presses the focused button.
  for (QPushButton* b : {back_, next_, finish_, cancel_}) b->setAutoDefault(false);
  setFont(DialogFont());
  setWindowFlag(Qt::WindowMinimizeButtonHint, true);
  setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  setWindowIcon(ApplicationIcon());
  setSizeGripEnabled(false);

  if (!ui_receiver) {
    own_receiver_ = std::make_unique<CommandReceiver>();
    ui_receiver = own_receiver_.get();
  }
  if (!worker_) worker_ = std::make_unique<CUpgradeThread>(WorkerLibrary{});
  worker_->SetTargets(ui_receiver, CallbackTarget{QPointer<QObject>(this), this});

  welcome_ = new CWizardWelcome;
  devices_ = new CWizardDevices;
  flash_ = new CWizardFlash;
  complete_ = new CWizardComplete;
  setPage(kPageWelcome, welcome_);
  setPage(kPageDevices, devices_);
  setPage(kPageFlash, flash_);
  setPage(kPageComplete, complete_);
  setStartId(kPageWelcome);
  connect(back_, &QPushButton::clicked, this, [this] { PressButton(kPressBack); });
  connect(next_, &QPushButton::clicked, this, [this] { PressButton(kPressNext); });
  connect(finish_, &QPushButton::clicked, this, [this] { PressButton(kPressFinish); });
  connect(this, &QWizard::currentIdChanged, this, [this](int id) { OnPageChanged(id); });

  worker_->Start();
}

CWizard::~CWizard() {
  // The worker goes first: nothing it reports may reach the pages being destroyed.
  if (worker_) worker_->Terminate(ExitCode());
  worker_.reset();
}

int CWizard::RunModal() {
  for (CWizardPage* page : {static_cast<CWizardPage*>(welcome_), static_cast<CWizardPage*>(devices_),
                            static_cast<CWizardPage*>(flash_), static_cast<CWizardPage*>(complete_)})
    if (!page->PictureLoaded()) return -1;
  return exec();
}

CWizardPage* CWizard::ActivePage() const { return dynamic_cast<CWizardPage*>(currentPage()); }

int CWizard::OnProgress(int32_t kind, uint32_t done, uint32_t total) {
  CWizardPage* page = ActivePage();
  return page ? page->OnProgress(kind, done, total) : 0;
}

int CWizard::OnJobFinished(int32_t kind, HRESULT result) {
  if (kind == kJobUpgrade && upgrade_ == Upgrade::kRunning)
    upgrade_ = Succeeded(result) ? Upgrade::kSucceeded : Upgrade::kFailed;
  CWizardPage* page = ActivePage();
  return page ? page->OnJobFinished(kind, result) : 0;
}

int CWizard::OnDeviceFound(PlayerRecord* record) {
  CWizardPage* page = ActivePage();
  if (!page) {
    delete record;
    return 0;
  }
  return page->OnDeviceFound(record);
}

void CWizard::StartScan() { worker_->PostScan(); }

void CWizard::StartUpgrade() {
  upgrade_ = Upgrade::kRunning;
  worker_->PostUpgrade(chosen_);
}

int CWizard::ExitCode() const {
  switch (upgrade_) {
    case Upgrade::kRunning: return kExitUpgradeInterrupted;
    case Upgrade::kFailed: return kExitUpgradeFailed;
    default: return kExitSuccess;
  }
}

QString CWizard::GetResultText() const {
  return ForDisplay(QString::fromStdString(ResultToText(result_, WizardLanguage())));
}

bool CWizard::AskYesNo(const QString& text) {
  if (ask_yes_no) return ask_yes_no(text);
  QMessageBox box(QMessageBox::Warning, LoadString(kIdsCaption), text, QMessageBox::Yes | QMessageBox::No, this);
  box.setDefaultButton(QMessageBox::Yes);
  box.setEscapeButton(QMessageBox::No);
  box.button(QMessageBox::Yes)->setText(Tr(kTextYes));
  box.button(QMessageBox::No)->setText(Tr(kTextNo));
  question_ = &box;
  const int answer = box.exec();
  question_ = nullptr;
  return answer == QMessageBox::Yes;
}

void CWizard::CloseQuestion() {
  if (question_) question_->done(QMessageBox::No);
}

QPushButton* CWizard::DefaultButton() const {
  for (QPushButton* b : {next_, finish_})
    if (b->isVisible() && b->isEnabled()) return b;
  return nullptr;
}

void CWizard::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    // As in any wizard: Return is Next, or Finish on the last page, whichever button has the
    // focus; with neither offered (a scan or the upgrade running) it does nothing.
    if (QPushButton* b = DefaultButton()) b->click();
    event->accept();
    return;
  }
  QWizard::keyPressEvent(event);
}

void CWizard::SetWizardButtons(uint32_t flags) {
  buttons_ = flags;
  ApplyButtons();
}

void CWizard::EnableCancel(bool enable) {
  cancel_enabled_ = enable;
  ApplyButtons();
}

void CWizard::ApplyButtons() {
  QWidget* focus_before = focusWidget();
  if (focus_before != back_ && focus_before != next_ && focus_before != finish_ && focus_before != cancel_)
    focus_before = nullptr;
  bool finish = (buttons_ & (kWizFinish | kWizDisabledFinish)) != 0;
  back_->setVisible(true);
  back_->setEnabled((buttons_ & kWizBack) != 0);
  next_->setVisible(!finish);
  next_->setEnabled((buttons_ & kWizNext) != 0);
  finish_->setVisible(finish);
  finish_->setEnabled((buttons_ & kWizFinish) != 0);
  cancel_->setEnabled(cancel_enabled_);
  back_->setDefault(false);
  next_->setDefault(!finish && next_->isEnabled());
  finish_->setDefault(finish && finish_->isEnabled());
  // When the buttons change, the focus does not stay on (or fall down the chain to) Cancel or
  // Back: the default button takes it, or Cancel while none is offered.
  QPushButton* target = DefaultButton();
  if (!target && cancel_->isEnabled()) target = cancel_;
  QWidget* now = focusWidget();
  const bool on_buttons =
      focus_before || !now || !now->isVisible() || now == back_ || now == next_ || now == finish_ || now == cancel_;
  if (target && on_buttons && now != target) target->setFocus(Qt::OtherFocusReason);
}

void CWizard::KeepFixedSize() {
  // The pages have the fixed size of the dialogs; the window is exactly as large as they and
  // the button row need (the minimum QWizard works out from its layout), and can be neither
  // resized nor maximised. QWizard keeps that layout on an inner widget of its own and leaves
  // its maximum open, so the size is fixed here.
  setFixedSize(minimumSize());
}

void CWizard::showEvent(QShowEvent* event) {
  QWizard::showEvent(event);
  KeepFixedSize();  // the layout, style and fonts are final now
  ApplyButtons();   // the first focus goes to the default button, not the first in the chain
}

void CWizard::PressButton(int which) {
  switch (which) {
    case kPressBack: GoBack(); break;
    case kPressNext: GoNext(); break;
    case kPressFinish:
      if (CWizardPage* page = ActivePage(); page && page->OnWizardFinish()) accept();
      break;
    case kPressCancel: reject(); break;
    default: break;
  }
}

void CWizard::GoNext() {
  CWizardPage* page = ActivePage();
  if (!page) return;
  int target = page->OnWizardNext();
  if (target == -1) return;
  if (currentId() == kPageComplete) return;  // the last page has no next
  next();
}

void CWizard::GoBack() {
  CWizardPage* page = ActivePage();
  if (!page) return;
  int target = page->OnWizardBack();
  if (target == -1) return;
  if (target == kDialogWelcome) {
    restart();  // the start page, with a fresh history
    return;
  }
  if (currentId() == kPageWelcome) return;
  back();
}

void CWizard::OnPageChanged(int id) {
  if (id < 0) return;
  if (CWizardPage* p = dynamic_cast<CWizardPage*>(page(id))) p->OnSetActive();
  ApplyButtons();
}

void CWizard::reject() {
  // With Cancel disabled (the last page), Esc and the close button do nothing, as in a
  // property-sheet wizard: Finish ends it.
  if (!cancel_enabled_) return;
  CWizardPage* page = ActivePage();
  if (page && !page->OnQueryCancel()) return;
  QWizard::reject();
}

}  // namespace ostak::wizard
