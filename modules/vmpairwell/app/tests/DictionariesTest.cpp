/*
 * Checks the texts that the action and error dictionaries give for their keys, and that a key
 * without a text gives an empty string.
 */
#include <gtest/gtest.h>

#include "Dictionaries.h"

using namespace Dictionaries;

TEST(Dictionaries, ActionTextsAndMissingKeys) {
  CSyncActionDictionary actions;
  struct Case {
    int key;
    const char* text;
  } cases[] = {{0, "Preparing to synchronize"}, {1, "Comparing folders"}, {2, "Removing deleted items"},
               {3, "Downloading items"},        {4, "Uploading items"},   {5, "Finished"},
               {6, "Synchronization aborted"},  {7, ""},                  {-1, ""}};
  // Keys 7 and -1 lie just outside the known range of 0 to 6.
  for (const Case& c : cases) EXPECT_EQ(c.text, actions.Lookup(c.key)) << c.key;
}

TEST(Dictionaries, ErrorNoticeOnlyForCodeOne) {
  CErrorNotificationDictionary errors;
  std::string text = errors.Lookup(1);
  EXPECT_EQ(0u, text.find("The currently installed versions of the program are not compatible. You must download and "
                          "install the latest version of the application on both computers:\n"));
  EXPECT_NE(std::string::npos, text.find("https://"));
  EXPECT_EQ("", errors.Lookup(2));  // the window handles "partner offline" before any lookup
  EXPECT_EQ("", errors.Lookup(0));
}
