// The process-wide holder of what several windows share: the toolbar
// renderer and the network computer enumeration thread, which collects the
// computers of the local network from start-up to process exit.
#pragma once

#include "CMeyersSingletonT.h"
#include "CRefCountPtr.h"
#include "MainToolbar.h"
#include "NetworkEnumThread.h"

class CGlobalObjects : public Patterns::CMeyersSingletonT<CGlobalObjects, FreeThreadedModel> {
 public:
  static constexpr int kEnumStopMs = 1000;

  // Creates the renderer, then the enumeration thread; starts neither.
  CGlobalObjects();
  // Stops the enumeration thread (1000 ms; a thread that does not end in
  // time is left to run out), then releases the thread and the renderer.
  ~CGlobalObjects() override;

  CRefCountPtr<UI::CPairwellToolbarRenderer> GetToolbarRenderer() const { return m_renderer; }
  CRefCountPtr<CNetworkEnumThread> GetNetworkEnumThread() const { return m_networkEnumThread; }

 private:
  CRefCountPtr<UI::CPairwellToolbarRenderer> m_renderer;
  CRefCountPtr<CNetworkEnumThread> m_networkEnumThread;
};
