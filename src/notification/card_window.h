// Cards on an X11 screen. Each card the host builds gets an override-redirect window of its own
// at the card's final frame, drawn by the card renderer at one pixel per point and raised again
// at every change; the body, the level meter and button titles are redrawn in place; the window
// goes when the card closes. While a card moves (its fade-in where the window can be
// transparent, the listening pulse, the level bars on their way to new heights) a timer on the
// connection's thread draws it again, at most 30 times a second; a still card is drawn only when
// it changes. With a compositing manager
// running (it owns _NET_WM_CM_S<screen> when the card is built) the window has an ARGB visual
// and the card's rounded corners stay transparent; without one the card is drawn on an opaque
// background and the window is cut to the card's outline (the Shape extension).
//
// Clicks: a press and release of the first button on one of the card's buttons (the close mark
// included) presses it; a press anywhere else is a click on the card's background. Both go to
// the host, which decides what they mean; time-outs and the one-card rule stay the host's.
//
// Threads: Open and VisibleFrame on any thread; OnScene on the host's loop thread (it renders
// there, then hands the picture to the connection's thread); the window and its events live on
// the connection's thread. The card window must outlive the host's last scene callback; clicks
// reach the host only while SetHost's host is set.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "notification/card_scene.h"
#include "notification/scene_types.h"
#include "platform/x11/x11_display.h"

namespace korvalune::notification {

class CardHost;

struct CardWindowState {
  unsigned long window = 0;  // 0: no card on screen
  bool argb = false;
  long frames = 0;  // pictures put in card windows so far
};

class CardWindow {
 public:
  // Cards on conn's screen; null when conn is null or its server has gone.
  static std::unique_ptr<CardWindow> Open(platform::X11Connection* conn);
  ~CardWindow();
  CardWindow(const CardWindow&) = delete;
  CardWindow& operator=(const CardWindow&) = delete;

  // The work area of the primary monitor (RandR's primary, else its first monitor, else the
  // whole screen, within the window manager's _NET_WORKAREA), in screen coordinates with the
  // origin at the bottom left, as the card placement expects.
  Rect VisibleFrame() const;

  // Where clicks go (null: nowhere).
  void SetHost(CardHost* host) { host_.store(host); }

  // The host's scene callback.
  void OnScene(const CardScene& scene, std::string_view event);

  // The card window on screen now.
  CardWindowState State() const;

  // The colour of the opaque background.
  static constexpr Color kOpaqueBackground = colors::kWhite;

 private:
  struct Shown;
  explicit CardWindow(platform::X11Connection& conn);
  // On the connection's thread.
  void HandleEvent(Display* display, const _XEvent& event);
  void Paint(Display* display);
  // The next frame of a moving card, at most kFrameInterval from now.
  void Tick(Display* display);
  void Hide(Display* display);

  // At most 30 frames a second.
  static constexpr std::chrono::milliseconds kFrameInterval{34};

  platform::X11Connection& conn_;
  std::atomic<CardHost*> host_{nullptr};
  int handler_ = 0;
  // The connection's thread only.
  std::unique_ptr<Shown> shown_;
  long frames_ = 0;
  std::shared_ptr<char> life_ = std::make_shared<char>();  // reset when the window goes
};

}  // namespace korvalune::notification
