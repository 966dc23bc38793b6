// The wizard sheet CWizard (a QWizard driven the way a property-sheet wizard is: each page
// sets the buttons it offers and decides where Next and Back go) and its four pages.
// Dialog layouts are given in dialog units and placed with the dialog font's character size.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWizard>
#include <QWizardPage>
#include <functional>
#include <memory>

#include "wizard/command.h"
#include "wizard/list_ctrl_ex.h"
#include "wizard/player_record.h"
#include "wizard/upgrade_thread.h"

namespace ostak::wizard {

// Dialog units to pixels, as the system does: x * average character width / 4 and
// y * character height / 8 of the dialog font.
class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);
  DialogUnits(int char_width, int char_height) : cx_(char_width), cy_(char_height) {}
  int X(int dlu) const { return MulDiv(dlu, cx_, 4); }
  int Y(int dlu) const { return MulDiv(dlu, cy_, 8); }
  // Left/top and right/bottom are mapped separately, as MapDialogRect does.
  QRect Rect(int x, int y, int w, int h) const { return QRect(QPoint(X(x), Y(y)), QPoint(X(x + w) - 1, Y(y + h) - 1)); }
  int CharWidth() const { return cx_; }
  int CharHeight() const { return cy_; }

 private:
  static int MulDiv(int a, int b, int c) { return static_cast<int>((static_cast<int64_t>(a) * b + c / 2) / c); }
  int cx_;
  int cy_;
};

// The dialog font ("MS Shell Dlg"; here the desktop's sans-serif face).
QFont DialogFont();

// Wizard button flags and buttons.
enum WizardButtonFlags : uint32_t { kWizBack = 1, kWizNext = 2, kWizFinish = 4, kWizDisabledFinish = 8 };
enum WizardButton : int { kPressBack = 0, kPressNext = 1, kPressFinish = 2, kPressCancel = 3 };

// The program's exit code: 0 unless an upgrade was started and did not succeed, so that a
// script or the desktop never takes a failed or interrupted upgrade for a success.
enum WizardExitCode : int {
  kExitSuccess = 0,             // no upgrade started, or the last one succeeded
  kExitUpgradeFailed = 1,       // the last upgrade ended with a failure
  kExitUpgradeInterrupted = 2,  // the wizard was closed while an upgrade was running
};

// Page ids in the sheet (and their dialog resources).
enum PageId : int { kPageWelcome = 0, kPageDevices = 1, kPageFlash = 2, kPageComplete = 3 };
enum DialogId : int { kDialogWelcome = 106, kDialogDevices = 111, kDialogFlash = 108, kDialogComplete = 109 };

class CWizard;

// Every page's base: the caption, the side picture drawn in frame 1006 and the callbacks.
class CWizardPage : public QWizardPage, public IUpgradeCallback {
 public:
  CWizardPage(int dialog_id, int width_dlu, int height_dlu);

  int OnProgress(int32_t, uint32_t, uint32_t) override { return 0; }
  int OnJobFinished(int32_t, HRESULT) override { return 0; }
  int OnDeviceFound(PlayerRecord* record) override;

  // Called each time the page becomes the active one; answers true.
  virtual bool OnSetActive() { return true; }
  // Next and Back: 0 goes to the neighbouring page, -1 stays, a dialog id goes to that page.
  virtual int OnWizardNext() { return 0; }
  virtual int OnWizardBack() { return 0; }
  virtual bool OnWizardFinish() { return true; }
  virtual bool OnQueryCancel() { return true; }

  int DialogId() const { return dialog_id_; }
  bool PictureLoaded() const { return !picture_.isNull(); }
  const QPixmap& Picture() const { return picture_; }
  const QRect& FrameRect() const { return frame_; }
  const DialogUnits& Units() const { return units_; }

  void SetWizardButtons(uint32_t flags);
  CWizard* GetWizard() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  QLabel* AddStatic(int x, int y, int w, int h, const QString& text);

 private:
  void LoadSidePicture(qreal device_pixel_ratio);

  int dialog_id_;
  DialogUnits units_;
  QPixmap picture_;
  QRect frame_;
};

class CWizardWelcome : public CWizardPage {
 public:
  CWizardWelcome();
  bool OnSetActive() override;
  QLabel* VersionText() const { return text_1015_; }
  QLabel* BatteryText() const { return text_1016_; }

 private:
  QLabel* text_1015_;
  QLabel* text_1016_;
};

// The search animation control: frames of an animation resource, centred, over the window
// colour.
class CAnimateCtrl : public QWidget {
 public:
  explicit CAnimateCtrl(QWidget* parent);
  bool Open(int resource_id);
  void Play(int from, int to, int repeat);
  void Stop();
  void Close();
  bool IsPlaying() const { return timer_.isActive(); }
  int CurrentFrame() const { return frame_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void Step();
  int resource_ = 0;
  int from_ = 0;
  int to_ = 0;
  int frame_ = 0;
  QTimer timer_;
};

class CWizardDevices : public CWizardPage {
 public:
  CWizardDevices();
  bool OnSetActive() override;
  int OnWizardNext() override;
  int OnJobFinished(int32_t kind, HRESULT result) override;
  int OnDeviceFound(PlayerRecord* record) override;

  void OnRefresh();
  void ShowScanning();
  void ShowScanFinished();
  void UpdateControls();
  void OnItemChanged();
  void OnDblClkList();

  bool Scanning() const { return scanning_; }
  const PlayerRecord& Record() const { return record_; }
  CListCtrlEx* List() const { return list_; }
  QPushButton* RefreshButton() const { return refresh_; }
  QCheckBox* FormatBox() const { return format_box_; }
  CAnimateCtrl* Animation() const { return animation_; }

 private:
  void StartScanRound();

  PlayerRecord record_;
  bool scanning_ = false;
  QString empty_text_;
  CListCtrlEx* list_;
  QPushButton* refresh_;
  CAnimateCtrl* animation_;
  QCheckBox* format_box_;
};

class CWizardFlash : public CWizardPage {
 public:
  CWizardFlash();
  bool OnSetActive() override;
  int OnProgress(int32_t kind, uint32_t done, uint32_t total) override;
  int OnJobFinished(int32_t kind, HRESULT result) override;
  bool OnQueryCancel() override;
  bool Busy() const { return busy_; }
  QProgressBar* Progress() const { return progress_; }

 private:
  bool busy_ = false;
  QProgressBar* progress_;
};

class CWizardComplete : public CWizardPage {
 public:
  CWizardComplete();
  bool OnSetActive() override;
  int OnWizardBack() override { return kDialogWelcome; }
  QLabel* ResultText() const { return text_1004_; }
  QLabel* DetailText() const { return text_1009_; }

 private:
  QLabel* text_1004_;
  QLabel* text_1009_;
};

class CWizard : public QWizard, public IUpgradeCallback {
 public:
  // worker: the thread that runs the jobs (null: a worker without a library, whose scans find
  // nothing). ui_receiver: where the worker's reports
  // are executed on this thread (the application's receiver); null: the sheet's own.
  explicit CWizard(std::unique_ptr<IUpgradeWorker> worker = nullptr, QObject* ui_receiver = nullptr);
  ~CWizard() override;

  int OnProgress(int32_t kind, uint32_t done, uint32_t total) override;
  int OnJobFinished(int32_t kind, HRESULT result) override;
  int OnDeviceFound(PlayerRecord* record) override;

  void StartScan();
  void StartUpgrade();
  void ResetResult() { result_ = 0; }
  void SetResult(HRESULT result) { result_ = result; }
  HRESULT Result() const { return result_; }
  QString GetResultText() const;
  PlayerRecord& ChosenRecord() { return chosen_; }
  // What the program answers when the sheet closes now (see WizardExitCode). The worker ends
  // the process with it when it is still inside a job.
  int ExitCode() const;

  // Runs the sheet modally; -1 when a page could not be set up.
  int RunModal();

  // Button state and presses, as a property-sheet wizard offers them.
  void SetWizardButtons(uint32_t flags);
  uint32_t WizardButtons() const { return buttons_; }
  void PressButton(int which);
  void EnableCancel(bool enable);
  QPushButton* BackButton() const { return back_; }
  QPushButton* NextButton() const { return next_; }
  QPushButton* FinishButton() const { return finish_; }
  QPushButton* CancelButton() const { return cancel_; }

  CWizardPage* ActivePage() const;
  CWizardWelcome* Welcome() const { return welcome_; }
  CWizardDevices* Devices() const { return devices_; }
  CWizardFlash* Flash() const { return flash_; }
  CWizardComplete* Complete() const { return complete_; }
  IUpgradeWorker* Worker() const { return worker_.get(); }

  // Yes/No questions (strings 103 and 8279); tests answer them.
  std::function<bool(const QString& text)> ask_yes_no;
  bool AskYesNo(const QString& text);
  // Closes an open question as answered No (the event it asked about is over).
  void CloseQuestion();
  QMessageBox* OpenQuestion() const { return question_; }

  // The button Return presses on this page: Next or Finish when offered, else none.
  QPushButton* DefaultButton() const;

  // Cancel, Esc and the window's close button all come here.
  void reject() override;

 protected:
  // Return and Enter press the default button wherever the focus is.
  void keyPressEvent(QKeyEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void GoNext();
  void GoBack();
  void OnPageChanged(int id);
  void ApplyButtons();
  void KeepFixedSize();

  std::unique_ptr<CommandReceiver> own_receiver_;
  std::unique_ptr<IUpgradeWorker> worker_;
  PlayerRecord chosen_;
  HRESULT result_ = 0;
  // The last upgrade job posted: none yet, running, or ended with its result.
  enum class Upgrade { kNone, kRunning, kSucceeded, kFailed } upgrade_ = Upgrade::kNone;
  uint32_t buttons_ = 0;
  bool cancel_enabled_ = true;
  CWizardWelcome* welcome_;
  CWizardDevices* devices_;
  CWizardFlash* flash_;
  CWizardComplete* complete_;
  QPushButton* back_;
  QPushButton* next_;
  QPushButton* finish_;
  QPushButton* cancel_;
  QPointer<QMessageBox> question_;
};

}  // namespace ostak::wizard
