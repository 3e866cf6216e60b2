// Feeds one arbitrary input to the frame reader and the message readers.
// Shared by the fuzz target and the test that replays its corpus.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "Notifs.h"
#include "SocketReader.h"
#include "SocketWriter.h"
#include "VmException.h"

namespace ProtocolFuzz {

// Reads messages back from bytes and writes them again; returns how many
// messages were read. Refused input ends with a VmException, which is the
// expected outcome for most inputs; crashes, leaks, hangs and sanitizer
// reports are what the fuzzer looks for.
inline int ReplayInput(const uint8_t* data, size_t size) {
  int messages = 0;

  // The message readers on the bytes as a frame body.
  {
    CRefCountPtr<VmMemoryArchive> ar = new VmMemoryArchive;
    if (size) ar->WriteRaw(data, static_cast<DWORD>(size));
    ar->Rewind();
    try {
      CRefCountPtr<Notifs::CNotif> notif = Notifs::CAllNotifFactory::CreateObject(*ar);
      if (notif) {
        ++messages;
        VmMemoryArchive again;
        notif->Serialize(again);
      }
    } catch (Error::VmException&) {
    }
  }

  // The frame reader over a real socket: the bytes, then the end of the
  // stream. Every frame found is rebuilt through the reading threads' factory.
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return messages;
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(pair[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(pair[0], SHUT_WR);
  try {
    for (int frames = 0; frames < 64; ++frames) {
      CRefCountPtr<Notifs::CNotif> notif;
      Net::CSocketReader(pair[1], false, nullptr, 1).ReadNotif<Notifs::CNotifFactory>(notif);
      if (!notif) continue;  // the empty reply
      ++messages;
      VmMemoryArchive again;
      notif->Serialize(again);
    }
  } catch (Error::VmException&) {
  }
  close(pair[0]);
  close(pair[1]);
  return messages;
}

}  // namespace ProtocolFuzz
