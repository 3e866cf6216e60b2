// Folder kinds and the container classes that go with them. This is the
// one place that maps between the two.
#pragma once

#include <cstdint>
#include <string>

enum FolderKind : int32_t {
  FolderKindMail = 0x1,
  FolderKindTasks = 0x2,
  FolderKindJournal = 0x4,
  FolderKindContacts = 0x8,
  FolderKindCalendar = 0x10,
  FolderKindNotes = 0x20,
  FolderKindInbox = 0x100,
  FolderKindOutbox = 0x200,
  FolderKindSentItems = 0x400,
  FolderKindDeletedItems = 0x800,
  FolderKindDrafts = 0x1000,
  FolderKindDefault = 0x10000,
};

// The container class written for exactly this kind; empty for any other
// value (combinations, the default-folder bit included).
std::string FolderKindToContainerClass(int32_t kind);

// The kind of a container class: the first of the six known class prefixes
// that the lower-cased class begins with; mail when none matches.
int32_t ContainerClassToFolderKind(const std::string& containerClass);
