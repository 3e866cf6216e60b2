/*
 * Translates between folder kinds and container class names. The way back is not exact: Inbox is
 * written as IPF.Note, which reads as Mail.
 */
#include "FolderKind.h"

#include <cctype>

namespace {
// The prefix must be lower case, because the reader lowers only the text it is given.
struct KindClass {
  int32_t kind;
  const char* writtenClass;
  const char* prefix;
};

// Order matters for reading: the first matching prefix wins.
const KindClass kKinds[] = {
    {FolderKindMail, "IPF.Note", "ipf.note"},
    {FolderKindTasks, "IPF.Task", "ipf.task"},
    {FolderKindJournal, "IPF.Journal", "ipf.journal"},
    {FolderKindContacts, "IPF.Contact", "ipf.contact"},
    {FolderKindCalendar, "IPF.Appointment", "ipf.appointment"},
    {FolderKindNotes, "IPF.StickyNote", "ipf.stickynote"},
};
}  // namespace

std::string FolderKindToContainerClass(int32_t kind) {
  for (const KindClass& k : kKinds)
    if (k.kind == kind) return k.writtenClass;
  switch (kind) {
    case FolderKindInbox:
    case FolderKindOutbox:
    case FolderKindSentItems:
    case FolderKindDeletedItems:
    case FolderKindDrafts:
      return "IPF.Note";
    default:
      return std::string();
  }
}

// Matches at the start only, so "IPF.Note.Custom" is Mail while "IPF.StickyNote" passes "ipf.note"
// and reaches Notes. Empty or unknown classes count as Mail.
int32_t ContainerClassToFolderKind(const std::string& containerClass) {
  std::string lower(containerClass);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const KindClass& k : kKinds)
    if (lower.rfind(k.prefix, 0) == 0) return k.kind;
  return FolderKindMail;
}
