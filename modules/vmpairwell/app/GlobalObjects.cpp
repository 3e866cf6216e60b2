/*
 * Creates the shared toolbar renderer and network enumeration thread, and stops the thread before
 * letting both references go.
 */
#include "GlobalObjects.h"

CGlobalObjects::CGlobalObjects()
    : m_renderer(new UI::CPairwellToolbarRenderer), m_networkEnumThread(new CNetworkEnumThread) {}

CGlobalObjects::~CGlobalObjects() {
  if (m_networkEnumThread) m_networkEnumThread->Stop(kEnumStopMs);
  m_networkEnumThread = CRefCountPtr<CNetworkEnumThread>();
  m_renderer = CRefCountPtr<UI::CPairwellToolbarRenderer>();
}
