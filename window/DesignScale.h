#pragma once

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace tevra::app {

// The window's sizes are designed in pixels at 96 dpi. Qt's device-independent
// pixels already follow the screen's scale factor; a screen that reports
// another logical dpi as well gets the remaining factor here.
//
// Thread-safety: user-interface thread only (reads the primary screen).
class TDesignScale {
 public:
  explicit TDesignScale(double factor = 1.0) : factor_(factor) {}

  static TDesignScale forPrimaryScreen() {
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInch() : 96.0;
    return TDesignScale(dpi > 0 ? dpi / 96.0 : 1.0);
  }

  int operator()(int designed) const {
    return static_cast<int>(std::lround(designed * factor_));
  }
  double factor() const { return factor_; }

 private:
  double factor_;
};

}  // namespace tevra::app
