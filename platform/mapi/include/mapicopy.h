// Copying one MAPI object into another through their public interfaces.
// IMAPIProp::CopyTo and CopyProps of every object of the layer (and of the
// message-on-storage implementation) forward here.
//
// What is copied: every property the source lists (GetPropList) that is not
// excluded, not computed by the destination and not an object property;
// named properties (ids 0x8000 and up) are mapped by name, through the
// source's GetNamesFromIDs and the destination's GetIDsFromNames with
// MAPI_CREATE. Between two messages (lpInterface IID_IMessage) the
// recipients are copied with ModifyRecipients(MODRECIP_ADD) unless
// PR_MESSAGE_RECIPIENTS is excluded, and the attachments with CreateAttach
// unless PR_MESSAGE_ATTACHMENTS is excluded; an embedded message
// (PR_ATTACH_DATA_OBJ, ATTACH_EMBEDDED_MSG) is opened with OpenProperty as
// IID_IMessage on both sides and copied recursively (nesting is capped).
// Attachments and embedded messages are saved on the destination side; the
// destination object itself is not saved.
// Properties the destination refuses are reported in the problem array
// (MAPI_W_ERRORS_RETURNED) when lppProblems is given.
#pragma once

#include "mapidefs.h"

extern "C" {
DECLSPEC_EXPORT HRESULT PwCopyTo(LPMAPIPROP lpSource, ULONG ciidExclude, LPCIID rgiidExclude,
                                 LPSPropTagArray lpExcludeProps, LPCIID lpInterface, LPVOID lpDestObj, ULONG ulFlags,
                                 LPSPropProblemArray* lppProblems);
// Copies only the listed properties (and, for PR_MESSAGE_RECIPIENTS and
// PR_MESSAGE_ATTACHMENTS in the list, the recipients and attachments).
DECLSPEC_EXPORT HRESULT PwCopyProps(LPMAPIPROP lpSource, LPSPropTagArray lpIncludeProps, LPCIID lpInterface,
                                    LPVOID lpDestObj, ULONG ulFlags, LPSPropProblemArray* lppProblems);
}
