#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

#include "IniFile.h"

namespace tevra::app {

// Where and how the window stands, in the terms of the saved window state.
struct TWindowPlacement {
  enum ShowCmd { Normal = 1, Minimized = 2, Maximized = 3 };
  enum Flags { RestoreToMaximized = 2 };  // minimised from the maximised state

  int showCmd = Normal;
  int flags = 0;
  QPoint minPosition{-1, -1};
  QPoint maxPosition{-1, -1};
  // The window's rectangle in its normal state, in screen pixels. The window
  // manager owns the frame here, so this is the client area.
  QRect normal;
};

struct TScreenMetrics {
  QSize size;  // in pixels
  int pixelsPerInch = 96;
};

struct TRestoredState {
  std::optional<TWindowPlacement> placement;  // set when a placement applies
  std::optional<bool> autostart;              // set when the check box is to change
  // Set when a value that must be a number was not one; restoring stopped
  // there, and what was not restored keeps its designed state.
  QString error;
};

// The saved state of the main window: section "MainForm" of
// replication_setting.ini with the placement keys and the "Auto start" choice.
// Pure functions over the in-memory file; the window applies the result.
class TFormStorage {
 public:
  static const QString kSection;
  static const QString kAutostartKey;

  // What the saved state says, given the screen now and the window's current
  // placement (the fallback for malformed or missing position numbers).
  static TRestoredState restore(const TIniFile& ini, const TScreenMetrics& screen,
                                const TWindowPlacement& current);
  // Stores the placement and the check box into the in-memory file.
  static void save(TIniFile& ini, const TScreenMetrics& screen,
                   const TWindowPlacement& placement, bool autostart);

  // The check-box words: TRUE/YES/Y and FALSE/NO/N in any case, empty text
  // (unchecked), or a whole number (checked when not 0). Anything else gives
  // nothing.
  static std::optional<bool> readBoolean(const QString& text);
  // A whole number in decimal, or hexadecimal after "$", "0x" or "0X".
  static std::optional<int> readInteger(const QString& text);
};

}  // namespace tevra::app
