// Empties a message (attachments, recipients, then every property) so that
// a received item image can be copied over it without leaving anything of
// the old item. Nothing is saved here.
#pragma once

#include "VmIMessage.h"

class CMAPIMessageCleaner {
 public:
  virtual ~CMAPIMessageCleaner() = default;
  void Proceed(VmIMessage& message);
  void FlushAttachmentsList(VmIMessage& message);
  void FlushRecipientsList(VmIMessage& message);
};
