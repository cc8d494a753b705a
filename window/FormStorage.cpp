/*
 * Reads and writes the main window's saved state in one section of an in-memory ini file. restore
 * reads FormVersion, ShowCmd, Flags and PixelsPerInch as numbers and stops with an error text at
 * the first that is not one; the positions are applied only when the saved pixels per inch is
 * absent or equals the screen's, and a key suffixed with the screen size is preferred over the
 * plain key. save writes each position under both names, so a restore on a screen of another size
 * still finds the plain value. readInteger and readBoolean parse the text forms these keys hold.
 */
#include "FormStorage.h"

#include <QStringList>

#include <array>
#include <charconv>

namespace tevra::app {
namespace {

const QString kFormVersion = QStringLiteral("FormVersion");
const QString kShowCmd = QStringLiteral("ShowCmd");
const QString kFlags = QStringLiteral("Flags");
const QString kPixelsPerInch = QStringLiteral("PixelsPerInch");
const QString kMinMaxPos = QStringLiteral("MinMaxPos");
const QString kNormPos = QStringLiteral("NormPos");

// For "NormPos" on a 1920×1080 screen this gives "NormPos(1920x1080)".
QString screenVariant(const QString& key, const TScreenMetrics& screen) {
  return QStringLiteral("%1(%2x%3)").arg(key).arg(screen.size.width()).arg(screen.size.height());
}

// Comma-joined with no blanks, the form readPosition splits back apart.
QString positionText(int a, int b, int c, int d) {
  return QStringLiteral("%1,%2,%3,%4").arg(a).arg(b).arg(c).arg(d);
}

// The four numbers of a position value; each one that is missing or not a
// number keeps its fallback.
std::array<int, 4> readPosition(const QString& text, std::array<int, 4> fallback) {
  // Parts are trimmed, so blanks around commas are allowed. With fallback {1,2,3,4}, "10, x,300"
  // gives {10,2,300,4}: "x" is not a number and the fourth part is missing.
  const QStringList parts = text.split(u',');
  for (int i = 0; i < 4 && i < parts.size(); ++i) {
    if (const auto number = TFormStorage::readInteger(parts[i].trimmed()))
      fallback[static_cast<std::size_t>(i)] = *number;
  }
  return fallback;
}

// The screen-size variant of a key when the file has it, else the plain key.
std::optional<QString> readPositionKey(const TIniFile& ini, const QString& key,
                                       const TScreenMetrics& screen) {
  // The screen-size variant wins whenever it is present, even when the plain key holds something
  // else.
  if (auto value = ini.value(TFormStorage::kSection, screenVariant(key, screen))) return value;
  return ini.value(TFormStorage::kSection, key);
}

int showState(int showCmd) {
  // Collapses a stored show number onto the three states the placement uses, so the window is
  // never handed another value.
  switch (showCmd) {
    case 2:
    case 6:
    case 7:
      return TWindowPlacement::Minimized;
    case 3:
      return TWindowPlacement::Maximized;
    default:
      return TWindowPlacement::Normal;  // 1, 5, 9 and what is not a show state
  }
}

// A numeric key: nothing when absent or empty, the number, or an error text.
struct NumberRead {
  std::optional<int> value;
  QString error;
};

NumberRead readNumberKey(const TIniFile& ini, const QString& key) {
  const auto text = ini.value(TFormStorage::kSection, key);
  // Empty text counts as absent, not as an error, so a key written with no value keeps the current
  // setting.
  if (!text || text->isEmpty()) return {};
  if (const auto number = TFormStorage::readInteger(*text)) return {number, {}};
  // The error text names the bad value, the key and the section.
  return {std::nullopt, QStringLiteral("'%1' is not a valid integer value (%2 in section %3)")
                            .arg(*text, key, TFormStorage::kSection)};
}

}  // namespace

const QString TFormStorage::kSection = QStringLiteral("MainForm");
const QString TFormStorage::kAutostartKey = QStringLiteral("AutostartCheckbox_Checked");

// Sign first, then the base prefix, then the digits. "-$1F" gives -31, "+12" gives 12. "0x" alone
// fails: it is too short to count as a prefix, and decimal parsing stops at the "x".
std::optional<int> TFormStorage::readInteger(const QString& text) {
  const QByteArray bytes = text.toLatin1();
  const char* first = bytes.constData();
  const char* last = first + bytes.size();
  bool negative = false;
  if (first != last && (*first == '-' || *first == '+')) negative = *first++ == '-';
  int base = 10;
  if (first != last && *first == '$') {
    base = 16;
    ++first;
  } else if (last - first > 2 && first[0] == '0' && (first[1] == 'x' || first[1] == 'X')) {
    base = 16;
    first += 2;
  }
  // Rejects a second sign after the first one or after "$"/"0x". std::from_chars would otherwise
  // read that "-" itself, so "--5" would pass.
  if (first == last || *first == '-' || *first == '+') return std::nullopt;
  long long value = 0;
  const auto [end, error] = std::from_chars(first, last, value, base);
  // Any trailing character, a blank included, makes the whole text invalid, as does a magnitude
  // beyond long long.
  if (error != std::errc() || end != last) return std::nullopt;
  if (negative) value = -value;
  // The check comes after negation, so "-2147483648" is accepted, while "$FFFFFFFF" (4294967295)
  // is refused instead of wrapping to -1.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

std::optional<bool> TFormStorage::readBoolean(const QString& text) {
  const QString word = text.trimmed().toUpper();
  if (word == u"TRUE" || word == u"YES" || word == u"Y") return true;
  if (word.isEmpty() || word == u"FALSE" || word == u"NO" || word == u"N") return false;
  // After the words, numbers decide: "2" gives true, "0" and "$0" give false.
  if (const auto number = readInteger(word)) return *number != 0;
  return std::nullopt;
}

TRestoredState TFormStorage::restore(const TIniFile& ini, const TScreenMetrics& screen,
                                     const TWindowPlacement& current) {
  TRestoredState result;
  const NumberRead version = readNumberKey(ini, kFormVersion);
  if (!version.error.isEmpty()) {
    result.error = version.error;
    return result;
  }
  // A negative version makes the whole section ignored: no placement, no autostart and no error.
  if (version.value.value_or(0) < 0) return result;

  // Works on a copy of the current placement, so each missing key keeps the window's present
  // value.
  TWindowPlacement placement = current;
  // ShowCmd and Flags are written through pointers into the copy. The first bad one ends restoring
  // with neither placement nor autostart set.
  for (const auto& [key, target] :
       {std::pair{kShowCmd, &placement.showCmd}, std::pair{kFlags, &placement.flags}}) {
    const NumberRead read = readNumberKey(ini, key);
    if (!read.error.isEmpty()) {
      result.error = read.error;
      return result;
    }
    if (read.value) *target = *read.value;
  }
  const NumberRead pixelsPerInch = readNumberKey(ini, kPixelsPerInch);
  if (!pixelsPerInch.error.isEmpty()) {
    result.error = pixelsPerInch.error;
    return result;
  }

  // When the saved pixels per inch differs from the screen's, the placement is left unset and the
  // window stays as it is. Autostart is still read.
  if (!pixelsPerInch.value || *pixelsPerInch.value == screen.pixelsPerInch) {
    if (const auto text = readPositionKey(ini, kMinMaxPos, screen)) {
      const auto p = readPosition(*text, {current.minPosition.x(), current.minPosition.y(),
                                          current.maxPosition.x(), current.maxPosition.y()});
      placement.minPosition = QPoint(p[0], p[1]);
      placement.maxPosition = QPoint(p[2], p[3]);
    }
    if (const auto text = readPositionKey(ini, kNormPos, screen)) {
      const QRect& now = current.normal;
      // right and bottom lie just outside the rectangle
      const auto p = readPosition(
          *text, {now.left(), now.top(), now.left() + now.width(), now.top() + now.height()});
      // The stored right and bottom become width and height again: "100,50,500,350" gives a
      // 400×300 rectangle at (100,50).
      placement.normal = QRect(p[0], p[1], p[2] - p[0], p[3] - p[1]);
      // A reversed or zero-size rectangle keeps the stored left and top but takes the current
      // size.
      if (placement.normal.width() <= 0 || placement.normal.height() <= 0)
        placement.normal.setSize(now.size());
    }
    placement.showCmd = showState(placement.showCmd);
    result.placement = placement;
  }

  // A word readBoolean cannot read leaves autostart unset, so the check box keeps its state.
  if (const auto text = ini.value(kSection, kAutostartKey)) result.autostart = readBoolean(*text);
  return result;
}

void TFormStorage::save(TIniFile& ini, const TScreenMetrics& screen,
                        const TWindowPlacement& placement, bool autostart) {
  const QRect& r = placement.normal;
  const QString minMax = positionText(placement.minPosition.x(), placement.minPosition.y(),
                                      placement.maxPosition.x(), placement.maxPosition.y());
  const QString normal =
      positionText(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
  // Always version 0; restore skips only negative versions, so it reads this back.
  ini.setValue(kSection, kFormVersion, QStringLiteral("0"));
  ini.setValue(kSection, kShowCmd, QString::number(placement.showCmd));
  ini.setValue(kSection, kFlags, QString::number(placement.flags));
  ini.setValue(kSection, kPixelsPerInch, QString::number(screen.pixelsPerInch));
  // Each position goes under both the screen-size key and the plain key.
  ini.setValue(kSection, screenVariant(kMinMaxPos, screen), minMax);
  ini.setValue(kSection, kMinMaxPos, minMax);
  ini.setValue(kSection, screenVariant(kNormPos, screen), normal);
  ini.setValue(kSection, kNormPos, normal);
  // TRUE/FALSE, the words readBoolean reads back.
  ini.setValue(kSection, kAutostartKey,
               autostart ? QStringLiteral("TRUE") : QStringLiteral("FALSE"));
}

}  // namespace tevra::app
