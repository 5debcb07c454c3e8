// Geometry and colour values of the card scene. Frames are in points, in flipped views
// (y grows downward from the top-left corner) unless a comment says screen coordinates.
#pragma once

namespace korvalune::notification {

struct Point {
  double x = 0;
  double y = 0;
};

struct Rect {
  double x = 0;
  double y = 0;
  double w = 0;
  double h = 0;
};

// Calibrated RGB, components 0 .. 1.
struct Color {
  double r = 0;
  double g = 0;
  double b = 0;
  double a = 1;
  Color WithAlpha(double alpha) const { return {r, g, b, alpha}; }
};

namespace colors {
inline constexpr Color kBlack{0, 0, 0};
inline constexpr Color kWhite{1, 1, 1};
inline constexpr Color kInk{0.141, 0.141, 0.141};
inline constexpr Color kTitleBlue{0.157, 0.192, 0.384};
inline constexpr Color kSeparatorLilac{0.62, 0.655, 0.847};
inline constexpr Color kSubtitleLilac{0.545, 0.576, 0.78};
inline constexpr Color kCloseLilac{0.549, 0.584, 0.812};
inline constexpr Color kBodyInk{0.184, 0.2, 0.318};
inline constexpr Color kReplyInk{0.039, 0.039, 0.039};
inline constexpr Color kBoxBorder{0.682, 0.706, 1};
inline constexpr Color kReplyBoxBorder{0.729, 0.729, 1};
inline constexpr Color kReplyButton{0.341, 0.353, 1};
inline constexpr Color kSecondaryText{0.404, 0.443, 0.686};
inline constexpr Color kSecondaryBorder{0.8, 0.824, 1};
inline constexpr Color kBrandBlue{0.486, 0.569, 0.969};
inline constexpr Color kAlertRed{0.941, 0.482, 0.451};
inline constexpr Color kShadow{0.165, 0.227, 0.443};
inline constexpr Color kDefaultAccent{0.49, 0.58, 0.973};
// The system text colour, used where a body has no colour of its own.
inline constexpr Color kSystemText{0, 0, 0, 0.85};
}  // namespace colors

}  // namespace korvalune::notification
