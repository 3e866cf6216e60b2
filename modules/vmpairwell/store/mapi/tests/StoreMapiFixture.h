// A temporary computer for the store tests: its own HOME and XDG folders,
// the MAPI library registered for the locator and initialised on the test's
// main thread, the profiles "Work" (default) and "Home", each with one
// personal store, and the program's message store over the user's data
// folder.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "MapiTesting.h"
#include "MessageStore.h"
#include "VmIMAPISession.h"
#include "VmIMessage.h"

class StoreMapiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static std::string Home();
  static CMessageStore& MessageStore();
  // The profile "Work" as the program sees it.
  static CMapiSession Session();
};

// A new folder with a unique name below the store's root.
VmIMAPIFolder NewRootFolder(const std::string& name, const std::string& containerClass = "IPF.Note");
VmIMAPIFolder NewSubfolder(VmIMAPIFolder& parent, const std::string& name, const std::string& containerClass);
VmIMessage NewItem(VmIMAPIFolder& folder, const std::string& subject, bool read = false);
std::string EntryIdOf(const VmIMAPIFolder& folder);
std::string EntryIdOf(const VmIMessage& message);
std::string NameOf(const VmIMAPIFolder& folder);
// The subfolder of that exact name, or an empty holder.
VmIMAPIFolder ChildNamed(const VmIMAPIFolder& parent, const std::string& name);
size_t ItemCount(const VmIMAPIFolder& folder);
// The MAPI layer's fault hooks.
using Testing::ClearFaults;
using Testing::SetFault;
