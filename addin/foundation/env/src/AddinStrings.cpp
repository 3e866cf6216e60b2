// The add-in's string table as shipped (English).
#include "AddinConstants.h"
#include "Environment.h"

namespace Environment {

// Supplies the built-in map from string id to English text, which the default string source copies
// and LoadResString then serves. Texts are templates: the %s and %d slots are filled by whoever
// shows the text, so their number and order have to match that code; one that carries a limit and
// an error code names the limit first. Some texts mark a link and carry its target after a '|',
// joined from AddinConstants, so a translation has to keep both the marker and the '|'.
const std::map<UINT, std::u16string>& BuiltInStrings() {
  // Built once, on the first call, which the language makes thread-safe for a local static. The
  // returned reference stays valid until process end, so callers can walk the table without
  // copying it. A new id needs just an entry here, since the default source works out its blocks
  // from the ids.
  static const std::map<UINT, std::u16string> table = {
      {122, u"Please connect to the internet to use Tidewell."},
      {123, u"Username and password do not match. You provided %s. Please enter your full email address "
            u"(including @kelvane.com)."},
      {124, u"Logging into Kelvane Calendar"},
      {136, u"MSXML encountered an error. Please try syncing again."},
      {137, u"Out of memory. Please try syncing again."},
      {138, u"Loading Kelvane Calendar events"},
      {139, u"Analyzing events"},
      {140, u"Tidewell: Warning"},
      {141, u"Tidewell has detected that you have deleted %d events from your %s. This will delete %d events "
            u"from your %s.\nProceed with the operation?"},
      {142, u"Kelvane Calendar"},
      {143, u"Outlook calendar"},
      {144, u"Some of your Outlook appointments could not be loaded. Sync is interrupted in order to prevent "
            u"potential data loss. Please see our <a>Help Center</a> for more information.|" +
                AddinConstants::kHelpArticleAddress},
      {146, u"Please login into <a>Kelvane Calendar</a> at least once before using Tidewell.|" +
                AddinConstants::kWebCalendarAddress},
      {147, u"Outlook MAPI storage is busy. Please try to run synchronization later."},
      {148, u"Please check your connection to Microsoft Exchange Server."},
      {170, u"Tidewell: Your Kelvane Calendar sent more than %d MB of events, more than Tidewell takes in one "
            u"sync, so nothing was changed. Error code: %d. Please see our <a>Help Center</a> for more "
            u"information.|" +
                AddinConstants::kHelpArticleAddress},
      {171, u"Tidewell: Kelvane Calendar did not send your events within %d seconds, so nothing was changed. "
            u"Please try syncing again later. Error code: %d. Please see our <a>Help Center</a> for more "
            u"information.|" +
                AddinConstants::kHelpArticleAddress},
      {201, u"Error"},
      {202, u"Tidewell: Error syncing your calendar. Error code: %d. Please see our <a>Help Center</a> for more "
            u"information.|" +
                AddinConstants::kHelpArticleAddress},
      {203, u"{5B8E2F4A-3C71-4D9E-9A62-7F1B0C4E8D21}"},
      {204, u"Kelvane.Tidewell"},
      {205, u"Tidewell"},
      {206, u"Tidewell.dll"},
      {207, u"0.9.4.1"},
  };
  return table;
}

}  // namespace Environment
