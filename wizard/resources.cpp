// The string table and the lookup of compiled-in binary resources.
#include "wizard/resources.h"

#include <QLocale>
#include <QTranslator>
#include <atomic>
#include <cstring>
#include <memory>

#include "core/result_text.h"

namespace ostak::wizard {

// Defined by the generated source that embeds the firmware image.
struct EmbeddedResource {
  const char* type;
  uint16_t id;
  const uint8_t* begin;
  const uint8_t* end;
};
extern const EmbeddedResource kEmbeddedResources[];
extern const size_t kEmbeddedResourceCount;

namespace {
constexpr uint32_t kErrorResourceTypeNotFound = 1813;
constexpr uint32_t kErrorResourceNameNotFound = 1814;
}  // namespace

namespace {

std::unique_ptr<QTranslator> g_translator;       // the installed catalogue; UI thread only
std::atomic<uint16_t> g_language{kLangEnglish};  // also read by the worker (its "Player" row)

const char* LanguageSuffix(uint16_t language) {
  switch (language) {
    case kLangGerman: return "de";
    case kLangFrench: return "fr";
    case kLangItalian: return "it";
    case kLangJapanese: return "ja";
    case kLangPortuguese: return "pt";
    case kLangSpanish: return "es";
    default: return nullptr;
  }
}

enum class JaClass { kOther, kKanji, kHiragana, kKatakana, kLatin, kOpening, kClosing };

JaClass ClassOf(char32_t c) {
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || c == 0x3005) return JaClass::kKanji;
  if (c >= 0x3041 && c <= 0x309F) return JaClass::kHiragana;
  if ((c >= 0x30A0 && c <= 0x30FF) || (c >= 0xFF66 && c <= 0xFF9F)) return JaClass::kKatakana;
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c >= 0xFF10 && c <= 0xFF5A))
    return JaClass::kLatin;
  switch (c) {
    case 0x300C:
    case 0x300E:
    case 0xFF08:
    case 0x3008:
    case 0x300A:
    case 0x3010:
    case '(':
    case '"': return JaClass::kOpening;
    case 0x3001:
    case 0x3002:
    case 0x300D:
    case 0x300F:
    case 0xFF09:
    case 0x3009:
    case 0x300B:
    case 0x3011:
    case 0xFF0C:
    case 0xFF0E:
    case 0xFF01:
    case 0xFF1F:
    case 0xFF1A:
    case ')':
    case '.':
    case ',':
    case '!':
    case '?':
    case ':': return JaClass::kClosing;
    default: return JaClass::kOther;
  }
}

// A line may break between a and b only at a word's start: before kanji, katakana, Latin text
// or an opening bracket that follows something else, and after closing punctuation.
bool MayBreakBetween(JaClass a, JaClass b) {
  if (a == JaClass::kOther || b == JaClass::kOther) return true;  // spaces, line breaks, anything else: Qt decides
  if (b == JaClass::kClosing || a == JaClass::kOpening) return false;
  if (a == JaClass::kClosing) return true;
  if (a == b) return false;
  if (b == JaClass::kHiragana) return false;  // okurigana and particles belong to the word before
  return b == JaClass::kKanji || b == JaClass::kKatakana || b == JaClass::kLatin || b == JaClass::kOpening;
}

}  // namespace

bool InstallWizardTranslation(uint16_t language) {
  if (language == kLangUserDefault) language = UserMessageLanguage();
  if (g_translator) {
    QCoreApplication::removeTranslator(g_translator.get());
    g_translator.reset();
  }
  g_language = kLangEnglish;
  const char* suffix = LanguageSuffix(language);
  if (!suffix) return language == kLangEnglish || MessageLanguageIndex(language) < 0;
  auto translator = std::make_unique<QTranslator>();
  if (!translator->load(QStringLiteral(":/translations/x17_wizard_%1.qm").arg(QLatin1String(suffix)))) return false;
  QCoreApplication::installTranslator(translator.get());
  g_translator = std::move(translator);
  g_language = language;
  return true;
}

uint16_t WizardLanguage() { return g_language; }

QString JoinJapaneseWords(const QString& text) {
  constexpr char16_t kWordJoiner = 0x2060;
  QString out;
  out.reserve(text.size() * 2);
  const QList<uint> chars = text.toUcs4();
  for (qsizetype i = 0; i < chars.size(); ++i) {
    if (i > 0 && !MayBreakBetween(ClassOf(chars[i - 1]), ClassOf(chars[i]))) out.append(QChar(kWordJoiner));
    const char32_t c = chars[i];
    out.append(QString::fromUcs4(&c, 1));
  }
  return out;
}

QString ForDisplay(const QString& text) { return g_language == kLangJapanese ? JoinJapaneseWords(text) : text; }

QString Tr(const char* source_text) { return ForDisplay(QCoreApplication::translate("Wizard", source_text)); }

QString LoadString(int id) {
  switch (id) {
    case kIdsCancelUpgrade:
      return Tr(QT_TRANSLATE_NOOP(
          "Wizard",
          "Are you sure you wish to cancel the upgrade process?\n\nCancelling a partially complete upgrade can cause "
          "your player to become unoperational until you successfully complete an upgrade."));
    case kIdsCaption: return Tr(QT_TRANSLATE_NOOP("Wizard", "Veltrane Firmware Wizard"));
    case kIdsWelcomeVersion:
      return Tr(QT_TRANSLATE_NOOP(
          "Wizard", "This wizard will allow you to transfer firmware version %1 to your Veltrane player."));
    case kIdsWelcomeBattery:
      return Tr(QT_TRANSLATE_NOOP(
          "Wizard",
          "Before starting the upgrade you should ensure that your player contains a new or fully charged battery, "
          "is connected to your computer via USB and is switched on."));
    case kIdsNoPlayers: return Tr(QT_TRANSLATE_NOOP("Wizard", "No players could be found."));
    case kIdsUnknownPlayerName: return Tr(QT_TRANSLATE_NOOP("Wizard", "Player"));
    case kIdsUnknownVersion: return Tr(QT_TRANSLATE_NOOP("Wizard", "Unavailable"));
    case kIdsColumnPlayer: return Tr(QT_TRANSLATE_NOOP("Wizard", "Player"));
    case kIdsColumnVersion: return Tr(QT_TRANSLATE_NOOP("Wizard", "Current Version"));
    case kIdsNotRecoveryMode:
      return Tr(QT_TRANSLATE_NOOP(
          "Wizard",
          "The player was not in \"recovery mode\". Please use the Back button and follow the on-screen "
          "instructions."));
    case kIdsConfirmFormat:
      return Tr(QT_TRANSLATE_NOOP(
          "Wizard",
          "Are you sure you want to format your player?\n\nFormatting the player removes your music, playlists and "
          "settings."));
    case kIdsUpgradeSucceeded: return Tr(QT_TRANSLATE_NOOP("Wizard", "The upgrade has been applied successfully."));
    case kIdsUpgradeFailed: return Tr(QT_TRANSLATE_NOOP("Wizard", "The upgrade was unsuccessful."));
    default: return {};
  }
}

QString LoadStringEnglishForTesting(int id) {
  const uint16_t language = g_language;
  QTranslator* translator = g_translator.get();
  if (translator) QCoreApplication::removeTranslator(translator);
  g_language = kLangEnglish;
  QString text = LoadString(id);
  g_language = language;
  if (translator) QCoreApplication::installTranslator(translator);
  return text;
}

QString FormatMessage1(const QString& text, const QString& arg) {
  QString out = text;
  out.replace(QStringLiteral("%1"), arg);
  return out;
}

HRESULT FindResource(const char* type, uint16_t id, ResourceBytes* out) {
  bool type_known = false;
  for (size_t i = 0; i < kEmbeddedResourceCount; ++i) {
    const EmbeddedResource& r = kEmbeddedResources[i];
    if (std::strcmp(r.type, type) != 0) continue;
    type_known = true;
    if (r.id != id) continue;
    out->data = r.begin;
    out->size = static_cast<size_t>(r.end - r.begin);
    return S_OK;
  }
  return HResultFromWin32(type_known ? kErrorResourceNameNotFound : kErrorResourceTypeNotFound);
}

}  // namespace ostak::wizard
