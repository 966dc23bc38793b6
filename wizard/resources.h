// The wizard's resources: the string table and the binary resources compiled into the
// program (the firmware image of type "FIRMWARE"), looked up by type and id as the program
// looks them up on every platform.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <cstddef>
#include <cstdint>

#include "core/result.h"

namespace ostak::wizard {

// String ids.
enum StringId : int {
  kIdsCancelUpgrade = 103,
  kIdsCaption = 104,
  kIdsWelcomeVersion = 105,
  kIdsWelcomeBattery = 106,
  kIdsNoPlayers = 8269,
  kIdsUnknownPlayerName = 8270,
  kIdsUnknownVersion = 8271,
  kIdsColumnPlayer = 8272,
  kIdsColumnVersion = 8273,
  kIdsNotRecoveryMode = 8278,
  kIdsConfirmFormat = 8279,
  kIdsUpgradeSucceeded = 8281,
  kIdsUpgradeFailed = 8282,
};

// Fixed texts of the dialogs and buttons that are not in the string table (English; shown
// through Tr).
inline constexpr const char* kFirmwareVersionText = "1.11";
inline constexpr const char* kTextRefresh = QT_TRANSLATE_NOOP("Wizard", "Refresh");
inline constexpr const char* kTextFormatBox =
    QT_TRANSLATE_NOOP("Wizard", "Also remove all content from the player (format)");
inline constexpr const char* kTextFlashInfo = QT_TRANSLATE_NOOP(
    "Wizard",
    "The upgrade is being applied to your player now. Do not unplug the USB cable or power off the player until it "
    "is complete.");
inline constexpr const char* kTextCompleteInitial =
    QT_TRANSLATE_NOOP("Wizard", "The upgrade has been applied successfully.");
inline constexpr const char* kTextDetailsInitial = QT_TRANSLATE_NOOP("Wizard", "Details");
inline constexpr const char* kTextBack = QT_TRANSLATE_NOOP("Wizard", "< &Back");
inline constexpr const char* kTextNext = QT_TRANSLATE_NOOP("Wizard", "&Next >");
inline constexpr const char* kTextFinish = QT_TRANSLATE_NOOP("Wizard", "Finish");
inline constexpr const char* kTextCancel = QT_TRANSLATE_NOOP("Wizard", "Cancel");
inline constexpr const char* kTextYes = QT_TRANSLATE_NOOP("Wizard", "&Yes");
inline constexpr const char* kTextNo = QT_TRANSLATE_NOOP("Wizard", "&No");
// The line under the product name in the pages' banner (artwork.cpp draws it).
inline constexpr const char* kTextBannerSubtitle = QT_TRANSLATE_NOOP("Wizard", "Firmware Wizard");

// The wizard's texts go through Qt's translation system (context "Wizard"; the catalogues
// are wizard/translations/x17_wizard_<language>.ts, compiled into the program). The language
// is chosen as for the result texts (UserMessageLanguage: LANGUAGE, LC_ALL, LC_MESSAGES,
// LANG), so a page never mixes two languages.
//
// Installs the catalogue of the language (one of kMessageLanguages; kLangUserDefault asks the
// environment) in place of the one installed before; English needs none. Answers false when a
// language's catalogue could not be loaded (the texts then stay English).
bool InstallWizardTranslation(uint16_t language = 0x0400);
// The language whose catalogue is installed (English when none).
uint16_t WizardLanguage();
// A text of the wizard in the installed language, ready for display (see ForDisplay).
QString Tr(const char* source_text);
// Prepares a text for display in the installed language: Japanese, written without spaces,
// gets word joiners inside its words so that lines break only between words (before a run of
// kanji, katakana or Latin letters, and after punctuation), never inside one.
QString ForDisplay(const QString& text);
// The line-break preparation of ForDisplay for Japanese, whatever language is installed.
QString JoinJapaneseWords(const QString& text);

// The text of a string id in the installed language; empty for an unknown id.
QString LoadString(int id);
// Its English source text (tests compare with it).
QString LoadStringEnglishForTesting(int id);
// Message-style insertion: every "%1" becomes the argument.
QString FormatMessage1(const QString& text, const QString& arg);

// Resource id of the firmware image of group 0; group n is kFirmwareResourceBase + n.
constexpr uint16_t kFirmwareResourceBase = 8269;

struct ResourceBytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// Finds a compiled-in resource. Answers 0 with the bytes, or the Windows-form failure:
// 0x80070715 (type unknown) or 0x80070716 (no resource of that id).
HRESULT FindResource(const char* type, uint16_t id, ResourceBytes* out);

}  // namespace ostak::wizard
