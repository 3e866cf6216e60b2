// A temporary user for the tests over the MAPI layer: its own HOME and XDG
// folders, the MAPI library registered for the locator, MAPI initialised on
// the test's main thread, the profile "Work" with the store "Personal
// Folders" (the default) and "Archive Store", and a logged-on session.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MapiTesting.h"
#include "VmIMAPISession.h"
#include "VmIMessage.h"

class VmMAPIEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
  void TearDown() override;

  static std::string Home();
  static VmIMAPISession& Session();
  static VmIMsgStore& Store();
  static VmIMsgStore& ArchiveStore();
};

// A fresh folder below the store's root for each test.
VmIMAPIFolder NewTestFolder(VmIMsgStore& store, const std::string& name);
VmIMessage NewMessage(VmIMAPIFolder& folder, const std::string& subject, bool save = true);
// A recipient "To" with an SMTP address; the caller saves the message.
void AddRecipient(VmIMessage& m, const char* name, const char* address);
// An attachment by value with a long file name and its bytes, saved.
void AddAttachment(VmIMessage& m, const std::string& fileName, const std::string& data);
// One column of every row as text: strings as they are, longs in decimal,
// binaries as their bytes, anything else "?".
std::vector<std::string> TableColumn(IMAPITable* table, ULONG tag);
// Delivers queued notifications (this thread initialised MAPI).
void Pump();
std::string ReadFileText(const std::string& path);
// The MAPI layer's fault hooks.
using Testing::ClearFaults;
using Testing::SetFault;
