// The window's geometry at a screen's DPI. Places and sizes are given at 96 dpi
// and scale with the font; the banner keeps its own pixel height.
#pragma once

inline constexpr int DesignDpi = 96;

struct LayoutRect {
  int left, top, width, height;
  friend constexpr bool operator==(const LayoutRect&, const LayoutRect&) = default;
};

// pixels * dpi / 96, rounded half away from zero (as MulDiv rounds).
constexpr int ScaleToDpi(int pixels, int dpi) {
  const long long product = static_cast<long long>(pixels) * dpi;
  const long long half = DesignDpi / 2;
  return static_cast<int>(product >= 0 ? (product + half) / DesignDpi : -((-product + half) / DesignDpi));
}

constexpr LayoutRect ScaleToDpi(const LayoutRect& design, int dpi) {
  return {ScaleToDpi(design.left, dpi), ScaleToDpi(design.top, dpi), ScaleToDpi(design.width, dpi),
          ScaleToDpi(design.height, dpi)};
}

// The DPI a message reports, as one to lay out at: values no screen has (a
// corrupt message, zero) give the design DPI.
constexpr int UsableDpi(int dpi) { return dpi >= 48 && dpi <= 960 ? dpi : DesignDpi; }

// The font's height in the units of CreateFont (negative: the character height).
constexpr int FontHeightAtDpi(int designPixels, int dpi) { return -ScaleToDpi(designPixels, dpi); }

// The banner's control: across the scaled client width, as tall as the picture
// itself, which is drawn unscaled.
constexpr LayoutRect BannerRectAtDpi(int clientWidth, int pictureHeight, int dpi) {
  return {0, 0, ScaleToDpi(clientWidth, dpi), pictureHeight};
}
