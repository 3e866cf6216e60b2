// Feeds one arbitrary input to the serving side's message handlers: the
// bytes are read as messages (type id, then body) one after the other, and
// each is served through the dispatch table as a request from the partner's
// address, against an in-memory store that holds a partnership, folders and
// items. Shared by the fuzz target and the test that replays its corpus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "EngineTestSupport.h"
#include "NotificationRoutes.h"
#include "NotificationsExecutor.h"
#include "Notifs.h"
#include "VmException.h"

namespace ExecutorFuzz {

// The partner's address the requests come from; the partnership's name
// resolves to it without a name service.
constexpr const char* kPartnerAddress = "127.0.0.1";
// The profile and the folders of the world (the fake store numbers its
// folders F100AB, F200AB, ...).
constexpr const char* kProfile = "Work";
constexpr const char* kCalendarId = "F100AB";
constexpr const char* kContactsId = "F200AB";

// One computer serving its partner: settings in settingsFile, the engine host
// with a view that accepts, a store with two paired folders and a few items.
struct CWorld {
  explicit CWorld(const std::string& settingsFile)
      : settings(new CSettings(settingsFile)), store(new CFakeStore()), engine(settings, IMessageStorePtr(store.Get())) {
    CFakeFolderPtr calendar = store->AddFolder("Calendar", "", 1);
    CFakeFolderPtr contacts = store->AddFolder("Contacts", calendar->m_id, 2);
    calendar->AddItem("Dentist", 1000);
    contacts->AddItem("Ann", 2000, "a body");
    CSynchroGroupPtr group =
        MakeGroup(kPartnerAddress, kProfile, "Remote", {{calendar->m_id, "RC"}, {contacts->m_id, "RK"}}, 0);
    group->SetPartnerComputerName(Notifs::CNotifEcho().GetComputerName());
    settings->SetActiveSynchroGroup(group);
    context = engine.Context();
    context->DisableLog();
  }

  CSettingsPtr settings;
  CFakeStorePtr store;
  CTestEngine engine;
  Sync::CSynchronizerContextPtr context;
};

// Serves every message the bytes hold; returns how many were served without
// an error. Handler errors are the expected outcome for most inputs; crashes,
// leaks, hangs and sanitizer reports are what the fuzzer looks for.
inline int ReplayInput(const uint8_t* data, size_t size, const std::string& settingsFile) {
  CWorld world(settingsFile);
  CRefCountPtr<VmMemoryArchive> ar = new VmMemoryArchive;
  if (size) ar->WriteRaw(data, static_cast<DWORD>(size));
  ar->Rewind();
  int served = 0;
  for (int messages = 0; messages < 16 && ar->GetPosition() < ar->GetSize(); ++messages) {
    Notifs::CNotifPtr request;
    try {
      request = Notifs::CNotifFactory::CreateObject(*ar);
    } catch (const Error::VmException&) {
    }
    if (!request) break;
    // The event-channel registration hands a socket to a heartbeat thread;
    // there is no connection here to hand over.
    if (request->GetType() == Notifs::CNotifRegisterEventReceiver::TypeId) continue;
    CNotificationsExecutor executor(INVALID_SOCKET, kPartnerAddress, ISynchronizerContextPtr(world.context.Get()));
    try {
      Notifs::CNotifPtr answer = ServeNotification(executor, request);
      if (answer) {
        VmMemoryArchive out;
        answer->Serialize(out);
      }
      ++served;
    } catch (const Error::VmException&) {
    }
  }
  return served;
}

}  // namespace ExecutorFuzz
